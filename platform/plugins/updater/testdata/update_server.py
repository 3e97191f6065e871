#!/usr/bin/env python3
"""Scripted HTTPS server for the updater's tests.

Usage: update_server.py CERT KEY ROUTES [LOG [ADDRESS[:PORT]]]

Listens on ADDRESS (default 127.0.0.1) on PORT, or on a free port, and prints
the port on its first line of output; with CERT and KEY both "-" it speaks
plain HTTP. LOG may be "-" for none.
ROUTES is a JSON file, read again on every request, mapping a path to an
answer:
  {"status": 200, "headers": {...}, "body": "text"}
  {"status": 200, "body_file": "/path"}
  {"status": 200, "body_parts": [["[", 100000], ["]", 100000]]}: each text
      repeated, streamed; with "length": false no Content-Length is sent and
      the connection is closed after the body
  "break_off": N (with any body): announces the whole length, sends N bytes
      and closes the connection
Unknown paths get 404. Each request is appended to LOG as one JSON line (path
and headers).
"""
import http.server
import json
import ssl
import sys

CERT, KEY, ROUTES = sys.argv[1:4]
LOG = sys.argv[4] if len(sys.argv) > 4 and sys.argv[4] != "-" else None
ADDRESS, _, PORT = (sys.argv[5] if len(sys.argv) > 5 else "127.0.0.1").partition(":")
CHUNK = 1 << 16


def body_chunks(route):
    """The body as (length, iterator of byte chunks)."""
    if "body_file" in route:
        def from_file():
            with open(route["body_file"], "rb") as body:
                while True:
                    chunk = body.read(CHUNK)
                    if not chunk:
                        return
                    yield chunk
        with open(route["body_file"], "rb") as body:
            body.seek(0, 2)
            return body.tell(), from_file()
    if "body_parts" in route:
        parts = [(text.encode(), count) for text, count in route["body_parts"]]

        def generated():
            for data, count in parts:
                per_chunk = max(1, CHUNK // len(data))
                while count > 0:
                    n = min(count, per_chunk)
                    yield data * n
                    count -= n
        return sum(len(data) * count for data, count in parts), generated()
    data = route.get("body", "").encode()
    return len(data), iter([data])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if LOG:
            with open(LOG, "a") as log:
                log.write(json.dumps({"path": self.path, "headers": dict(self.headers.items())}) + "\n")
        with open(ROUTES) as f:
            routes = json.load(f)
        route = routes.get(self.path, {"status": 404, "body": "no such route"})
        status = route.get("status", 200)
        self.send_response(status)
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        if status in (204, 304):
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        length, chunks = body_chunks(route)
        if route.get("length", True):
            self.send_header("Content-Length", str(length))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        left = route.get("break_off")
        try:
            for chunk in chunks:
                if left is not None:
                    chunk = chunk[:left]
                    left -= len(chunk)
                self.wfile.write(chunk)
                if left == 0:
                    break
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # the client stopped reading: what some tests want
        if left is not None:
            self.close_connection = True


server = http.server.ThreadingHTTPServer((ADDRESS, int(PORT or 0)), Handler)
server.daemon_threads = True
if CERT != "-":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
