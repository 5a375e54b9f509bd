#!/usr/bin/env python3
"""A small HTTPS server for the updater's tests.

It listens on 127.0.0.1 (a free port, printed as the first line of standard output) with the
certificate it is given, and answers each GET from a routes file that it reads anew on every
request, so a test can change the answers while the server runs:

    {"/path": {"status": 200, "body": "text", "body_file": "/x", "headers": {"K": "V"},
               "stall": 5, "no_length": false}}

`stall` sends the headers and the first byte of the body, then waits that many seconds before
the rest. `no_length` leaves out Content-Length (the body ends when the connection closes).
A path without a route answers 404. Every request is appended to the log file as one JSON line
with the path and the request headers.
"""
import argparse
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    options = parser.parse_args()
    log_lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def do_GET(self):
            with log_lock, open(options.log, "a", encoding="utf-8") as log:
                log.write(json.dumps({"path": self.path, "headers": dict(self.headers)}) + "\n")
            try:
                with open(options.routes, encoding="utf-8") as f:
                    routes = json.load(f)
            except (OSError, ValueError):
                routes = {}
            route = routes.get(self.path)
            if route is None:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            body = route.get("body", "").encode("utf-8")
            if "body_file" in route:
                with open(route["body_file"], "rb") as f:
                    body = f.read()
            self.send_response(route.get("status", 200))
            for name, value in route.get("headers", {}).items():
                self.send_header(name, value)
            if not route.get("no_length", False):
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if route.get("stall"):
                self.wfile.write(body[:1])
                self.wfile.flush()
                time.sleep(route["stall"])
                body = body[1:]
            self.wfile.write(body)

    # A test that crashes cannot stop its server; the server stops once its parent is gone.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
