#!/usr/bin/python3
"""Multipart upload receiver for the upload tests, over TLS on 127.0.0.1.

POST /upload with a multipart/form-data body: the body is parsed with Python's
email parser (an independent reader of our multipart writer) and one JSON line
per request is logged (--log): the request's Content-Type, and per part its
raw header lines in order, its name and filename parameters, its size and
SHA-256. --mode slow reads the body in small pieces with pauses (for aborts).
Prints "PORT <n>" once it listens; ends when standard input closes.
"""
import argparse
import email.parser
import email.policy
import hashlib
import http.server
import json
import ssl
import threading
import time

import peer_serving


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--mode", default="normal")
    args = ap.parse_args()
    lock = threading.Lock()

    def log(entry):
        with lock, open(args.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = b""
            try:
                if args.mode == "slow":
                    while len(body) < length:
                        piece = self.rfile.read(min(4096, length - len(body)))
                        if not piece:
                            break
                        body += piece
                        time.sleep(0.05)
                else:
                    body = self.rfile.read(length)
            except (ConnectionError, ssl.SSLError):
                log({"path": self.path, "aborted": True, "received": len(body)})
                return
            if len(body) < length:
                log({"path": self.path, "aborted": True, "received": len(body)})
                return
            ctype = self.headers.get("Content-Type", "")
            entry = {"path": self.path, "content_type": ctype, "length": length, "parts": []}
            raw = b"Content-Type: " + ctype.encode() + b"\r\nMIME-Version: 1.0\r\n\r\n" + body
            msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(raw)
            entry["multipart"] = msg.is_multipart()
            entry["defects"] = [str(d) for d in msg.defects]
            for part in msg.iter_parts() if msg.is_multipart() else []:
                payload = part.get_payload(decode=True) or b""
                entry["parts"].append({
                    "headers": [[k, str(v)] for k, v in part.items()],
                    "name": part.get_param("name", header="content-disposition"),
                    "filename": part.get_filename(),
                    "size": len(payload),
                    "sha256": hashlib.sha256(payload).hexdigest(),
                    "text": payload.decode("utf-8", "replace") if len(payload) < 256 else None,
                })
            log(entry)
            reply = json.dumps({"received": len(entry["parts"])}).encode()
            self.send_response(201)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    peer_serving.serve_tls(server, args.cert, args.key)


if __name__ == "__main__":
    main()
