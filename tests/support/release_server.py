#!/usr/bin/env python3
"""A local HTTP(S) server for the updater tests.

Routes come from a JSON file that is read again at every request, so a test can change what the
server answers while it runs. Each route: status, body | body_b64 | body_file, headers,
no_length (no Content-Length; the connection closes after the body), chunk (bytes per write),
delay_ms (pause before each write after the first), head_delay_ms (pause before the head),
stall_after (bytes sent before the server stops sending for a minute), cut_after (bytes sent
before the connection is closed, with the full Content-Length announced).
Every request is appended to the log file as {"event": "start"|"end", "path", "headers"}.
Prints "PORT <n>" once it listens on 127.0.0.1.
"""
import argparse
import base64
import json
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

args = None
log_lock = threading.Lock()


def log(event, handler):
    with log_lock, open(args.log, "a", encoding="utf-8") as f:
        f.write(json.dumps({"event": event, "path": handler.path,
                            "headers": {k.lower(): v for k, v in handler.headers.items()}}) + "\n")


def body_of(route):
    if "body_b64" in route:
        return base64.b64decode(route["body_b64"])
    if "body_file" in route:
        with open(route["body_file"], "rb") as f:
            return f.read()
    return route.get("body", "").encode("utf-8")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        log("start", self)
        self.ended = False
        try:
            self.answer()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
            self.close_connection = True
        self.end()

    def end(self):
        # Logged before the last byte leaves, so a client that reacts to a whole answer by
        # sending its next request always finds this request's end in the log first.
        if not self.ended:
            self.ended = True
            log("end", self)

    def answer(self):
        with open(args.routes, encoding="utf-8") as f:
            routes = json.load(f)
        route = routes.get(self.path, {"status": 404, "body": "not found"})
        time.sleep(route.get("head_delay_ms", 0) / 1000)
        body = body_of(route)
        self.send_response(route.get("status", 200))
        for k, v in route.get("headers", {}).items():
            self.send_header(k, v)
        if route.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        if not body:
            self.end()
        self.end_headers()
        limit = len(body)
        if "stall_after" in route:
            limit = route["stall_after"]
        if "cut_after" in route:
            limit = route["cut_after"]
        chunk = route.get("chunk") or max(limit, 1)
        sent = 0
        while sent < limit:
            if sent and route.get("delay_ms"):
                time.sleep(route["delay_ms"] / 1000)
            piece = body[sent:min(sent + chunk, limit)]
            if sent + len(piece) >= len(body):
                self.end()
            self.wfile.write(piece)
            self.wfile.flush()
            sent += len(piece)
        if "stall_after" in route:
            time.sleep(60)
        if "cut_after" in route:
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--routes", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    args = p.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
