#!/usr/bin/env python3
"""Scripted HTTPS server for the updater's tests.

Usage: update_server.py CERT KEY ROUTES [LOG]

Listens on 127.0.0.1 on a free port and prints the port on its first line of
output. ROUTES is a JSON file, read again on every request, mapping a path to
an answer: {"status": 200, "headers": {...}, "body": "text"} or
{"status": 200, "body_file": "/path"}. Unknown paths get 404. Each request is
appended to LOG as one JSON line (path and headers).
"""
import http.server
import json
import ssl
import sys

CERT, KEY, ROUTES = sys.argv[1:4]
LOG = sys.argv[4] if len(sys.argv) > 4 else None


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
        if "body_file" in route:
            with open(route["body_file"], "rb") as body:
                body.seek(0, 2)
                size = body.tell()
                body.seek(0)
                self.send_header("Content-Length", str(size))
                self.end_headers()
                while True:
                    chunk = body.read(1 << 16)
                    if not chunk:
                        break
                    self.wfile.write(chunk)
            return
        data = route.get("body", "").encode()
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
