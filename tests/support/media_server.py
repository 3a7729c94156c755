#!/usr/bin/env python3
"""A small HTTP server for the download tests: serves one folder on 127.0.0.1 and honours Range.

Python's http.server ignores Range, so yt-dlp could never continue a partial file against it.
Usage: media_server.py ROOT [--log FILE] [--gate-dir DIR]
Prints the port it listens on (port 0 is asked of the system) as the first line of standard output.

Paths:
  /NAME                     the file ROOT/NAME (206 with Content-Range for a satisfiable Range)
  /slow/RATE/NAME           the same file, sent at about RATE bytes a second in tenths of a second's
                            worth; when the body is through, the log gets "SENT PATH FIRST LAST":
                            the monotonic clock at its first and its last byte
  /gate/TOKEN/NAME          the first half of the file at once, then nothing until the file
                            DIR/TOKEN exists (a download that is surely in progress); a request
                            for a range that starts past the half is held the same way
  /hold/TOKEN/NAME          nothing at all until DIR/TOKEN exists, then /NAME (a metadata fetch
                            that is surely in progress)
  /cut/TOKEN/NAME           a network that fails half way: the first request gets the headers of the
                            whole file and its first half (paced), then the connection is closed; every
                            later request is refused (403) until DIR/TOKEN exists, then /NAME. A client
                            that goes before the half (a look at the link) cuts nothing
Text files (.html, .m3u8, .mpd) have "{{BASE}}" replaced by http://127.0.0.1:PORT.
Every request is logged to --log as one line: METHOD PATH RANGE ("-" when none).
"""
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TYPES = {
    ".html": "text/html; charset=utf-8",
    ".m3u8": "application/vnd.apple.mpegurl",
    ".mpd": "application/dash+xml",
    ".mp4": "video/mp4",
    ".m4a": "audio/mp4",
    ".ts": "video/mp2t",
    ".jpg": "image/jpeg",
    ".png": "image/png",
    ".mp3": "audio/mpeg",
    ".webm": "video/webm",
}
TEXT = (".html", ".m3u8", ".mpd")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."
    log_file = None
    gate_dir = None
    log_lock = threading.Lock()

    def log_message(self, fmt, *args):  # quiet
        pass

    def _log(self, line=None):
        if not self.log_file:
            return
        with self.log_lock, open(self.log_file, "a") as f:
            f.write((line or "%s %s %s" % (self.command, self.path, self.headers.get("Range", "-"))) + "\n")

    def do_HEAD(self):
        self._serve(head=True)

    def do_GET(self):
        self._serve(head=False)

    def _serve(self, head):
        self._log()
        path = self.path.split("?", 1)[0]
        rate = None
        gate = None
        m = re.match(r"^/slow/(\d+)(/.*)$", path)
        g = re.match(r"^/gate/([A-Za-z0-9_-]+)(/.*)$", path)
        h = re.match(r"^/hold/([A-Za-z0-9_-]+)(/.*)$", path)
        c = re.match(r"^/cut/([A-Za-z0-9_-]+)(/.*)$", path)
        cut = False
        if c and self.gate_dir:
            token = os.path.join(self.gate_dir, c.group(1))
            path = c.group(2)
            if os.path.exists(token + ".cut") and not os.path.exists(token):
                return self._plain(403, b"refused\n", head)
            cut = not os.path.exists(token)
        if h and self.gate_dir:
            while not os.path.exists(os.path.join(self.gate_dir, h.group(1))):
                time.sleep(0.05)
            path = h.group(2)
        if m:
            rate, path = int(m.group(1)), m.group(2)
        elif g and self.gate_dir:
            gate, path = os.path.join(self.gate_dir, g.group(1)), g.group(2)
        name = os.path.normpath(path.lstrip("/"))
        full = os.path.join(self.root, name)
        if name.startswith("..") or not os.path.isfile(full):
            return self._plain(404, b"not found\n", head)
        ext = os.path.splitext(full)[1].lower()
        if ext in TEXT:
            with open(full, "rb") as f:
                body = f.read().replace(b"{{BASE}}", ("http://127.0.0.1:%d" % self.server.server_port).encode())
            return self._bytes(200, body, TYPES.get(ext, "text/plain"), head)
        size = os.path.getsize(full)
        start, end = 0, size - 1
        status = 200
        rng = self.headers.get("Range")
        if rng:
            m = re.match(r"^bytes=(\d*)-(\d*)$", rng.strip())
            if not m or (m.group(1) == "" and m.group(2) == ""):
                return self._plain(416, b"bad range\n", head, {"Content-Range": "bytes */%d" % size})
            if m.group(1) == "":
                start, end = max(0, size - int(m.group(2))), size - 1
            else:
                start = int(m.group(1))
                end = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
            if start >= size or start > end:
                return self._plain(416, b"range not satisfiable\n", head, {"Content-Range": "bytes */%d" % size})
            status = 206
        self.send_response(status)
        self.send_header("Content-Type", TYPES.get(ext, "application/octet-stream"))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(end - start + 1))
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.end_headers()
        if head:
            return
        try:
            with open(full, "rb") as f:
                f.seek(start)
                left = end - start + 1
                half = size // 2
                pos = start
                piece = min(65536, max(1024, rate // 10)) if rate else 65536
                first = None
                while left > 0:
                    chunk = f.read(min(piece, left))
                    if not chunk:
                        break
                    if cut and pos + len(chunk) > half:
                        keep = max(0, half - pos)
                        if keep:
                            self.wfile.write(chunk[:keep])
                        self.wfile.flush()
                        open(token + ".cut", "w").close()
                        self.close_connection = True
                        self.connection.shutdown(2)
                        return
                    if cut:
                        # Paced, so that a client that reads only the start (yt-dlp's look at a
                        # link) has gone before the half, and only the download is cut.
                        time.sleep(0.02)
                    if gate and pos + len(chunk) > half:
                        keep = max(0, half - pos)
                        if keep:
                            self.wfile.write(chunk[:keep])
                            self.wfile.flush()
                        while not os.path.exists(gate):
                            time.sleep(0.05)
                        chunk = chunk[keep:]
                        pos += keep
                        left -= keep
                        gate = None
                    if first is None:
                        first = time.monotonic()
                    self.wfile.write(chunk)
                    pos += len(chunk)
                    left -= len(chunk)
                    if rate and left > 0:
                        time.sleep(len(chunk) / rate)
            if rate and first is not None:
                self.wfile.flush()
                self._log("SENT %s %.3f %.3f" % (self.path, first, time.monotonic()))
        except (BrokenPipeError, ConnectionResetError):
            pass

    def _bytes(self, status, body, ctype, head):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def _plain(self, status, body, head, extra=None):
        self.send_response(status)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit("usage: media_server.py ROOT [--log FILE]")
    Handler.root = os.path.abspath(args[0])
    if "--log" in args:
        Handler.log_file = args[args.index("--log") + 1]
    if "--gate-dir" in args:
        Handler.gate_dir = args[args.index("--gate-dir") + 1]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    sys.stdout.write("%d\n" % server.server_port)
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
