#!/usr/bin/python3
"""Social-network share dialog for the share-dialog tests, over TLS on 127.0.0.1.

GET /dialog/share logs one JSON line (--log) with the raw query and its items
as Python's urllib parses them (an independent reader of our encoding), then
answers as --mode says:
  redirect   302 to the redirect_uri with "/shared?post_id=1" (as after posting)
  page       a share page that stays (the user may close the window)
  supersede  a page whose script starts a navigation to /stall (never answered
             within the test) and, before that one ends, a second one to /page
  fail       closes the connection without an answer (a failed load)
  bounce     302 to "https://nowhere.localhost:9/" (a host that refuses, not the redirect host)
GET /page and /stall are logged too. Prints "PORT <n>" once it listens; ends
when standard input closes.
"""
import argparse
import http.server
import json
import threading
import time
import urllib.parse

import peer_serving


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--mode", default="redirect")
    args = ap.parse_args()
    lock = threading.Lock()

    def log(entry):
        with lock, open(args.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def send_page(self, body):
            data = body.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            if url.path == "/favicon.ico":
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            log({"path": url.path, "query": url.query,
                 "items": urllib.parse.parse_qsl(url.query, keep_blank_values=True)})
            if url.path == "/stall":
                time.sleep(20)
                self.send_page("<html><body>late</body></html>")
                return
            if url.path == "/page":
                self.send_page("<html><body>second page</body></html>")
                return
            if url.path != "/dialog/share":
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            items = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
            if args.mode == "redirect":
                self.send_response(302)
                self.send_header("Location", items.get("redirect_uri", "") + "/shared?post_id=1")
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif args.mode == "bounce":
                self.send_response(302)
                self.send_header("Location", "https://nowhere.localhost:9/")
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif args.mode == "supersede":
                self.send_page("<html><body>share<script>"
                               "setTimeout(function(){location.href='/stall';}, 200);"
                               "setTimeout(function(){location.href='/page';}, 1200);"
                               "</script></body></html>")
            elif args.mode == "fail":
                self.close_connection = True
                self.connection.shutdown(2)
            else:
                self.send_page("<html><body>share page</body></html>")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    peer_serving.serve_tls(server, args.cert, args.key)


if __name__ == "__main__":
    main()
