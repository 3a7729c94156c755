#!/usr/bin/env python3
"""An HTTP proxy on 127.0.0.1 that asks for a user name and password (Basic), for the proxy tests.

Usage: proxy_server.py --credentials FILE --log FILE --hold FILE
FILE of --credentials holds "USER:PASSWORD" in UTF-8 (never the command line, which the tests search).
Prints the port it listens on (port 0 is asked of the system) as the first line of standard output.

Plain-HTTP requests in absolute form (GET http://127.0.0.1:PORT/PATH) are passed to that server on
127.0.0.1 and its answer relayed; any other host is refused. A request without the right
Proxy-Authorization gets 407. Every request is logged to --log as one line, "ok URL" or
"refused URL", when it arrives; while the --hold file exists, an accepted request waits before it
is passed on (a client that is surely running).
"""
import base64
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    expected = ""
    log_file = ""
    hold_file = ""
    log_lock = threading.Lock()

    def log_message(self, fmt, *args):  # quiet
        pass

    def _log(self, what):
        with self.log_lock, open(self.log_file, "a", encoding="utf-8") as f:
            f.write(f"{what} {self.path}\n")

    def _refuse(self, code, reason):
        self.send_response(code, reason)
        if code == 407:
            self.send_header("Proxy-Authenticate", 'Basic realm="kx"')
        self.send_header("Content-Length", "0")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def _relay(self):
        auth = self.headers.get("Proxy-Authorization", "")
        if auth != self.expected:
            self._log("refused")
            self._refuse(407, "Proxy Authentication Required")
            return
        self._log("ok")
        target = urlsplit(self.path)
        if target.scheme != "http" or target.hostname != "127.0.0.1" or not target.port:
            self._refuse(403, "Forbidden")
            return
        while os.path.exists(self.hold_file):
            time.sleep(0.02)
        path = target.path or "/"
        if target.query:
            path += "?" + target.query
        lines = [f"{self.command} {path} HTTP/1.1", f"Host: 127.0.0.1:{target.port}", "Connection: close"]
        for name, value in self.headers.items():
            if name.lower() not in ("host", "connection", "proxy-connection", "proxy-authorization"):
                lines.append(f"{name}: {value}")
        upstream = socket.create_connection(("127.0.0.1", target.port))
        try:
            upstream.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                self.wfile.write(data)
                self.wfile.flush()
        except ConnectionError:
            pass  # the client went away (yt-dlp read what it needed, or was ended)
        finally:
            upstream.close()
        self.close_connection = True

    do_GET = _relay
    do_HEAD = _relay


def main():
    args = sys.argv[1:]
    with open(args[args.index("--credentials") + 1], encoding="utf-8") as f:
        credentials = f.read()
    Handler.log_file = args[args.index("--log") + 1]
    Handler.hold_file = args[args.index("--hold") + 1]
    Handler.expected = "Basic " + base64.b64encode(credentials.encode("utf-8")).decode("ascii")
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
