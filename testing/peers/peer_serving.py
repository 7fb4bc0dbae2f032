"""Serving loop and request checks shared by the loopback HTTPS peers of the tests.

A peer prints "PORT <n>" once it listens and serves until its standard input
ends (the test closes it to stop the peer)."""
import argparse
import http.server
import json
import ssl
import sys
import threading
import urllib.parse


class Refused(Exception):
    """A request that fails a check; the peer answers 400 and logs the reason."""


def expect(cond, why):
    if not cond:
        raise Refused(why)


def parse_form(body):
    """The items of an application/x-www-form-urlencoded body, in order; every
    character outside the unreserved set must be percent-encoded."""
    text = body.decode("ascii")  # percent-encoded: nothing outside ASCII
    if text == "":
        return []
    out = []
    for piece in text.split("&"):
        expect("=" in piece, "form item without '='")
        key, value = piece.split("=", 1)
        for part in (key, value):
            for ch in part:
                expect(ch.isalnum() and ch.isascii() or ch in "-._~%", "character %r not percent-encoded" % ch)
        out.append((urllib.parse.unquote(key, errors="strict"), urllib.parse.unquote(value, errors="strict")))
    return out


class Handler(http.server.BaseHTTPRequestHandler):
    """A quiet HTTP/1.1 handler whose replies carry their length (and
    fixed_headers, sent on every reply)."""
    protocol_version = "HTTP/1.1"
    fixed_headers = {}

    def log_message(self, fmt, *args):
        pass

    def send(self, status, body, ctype="application/json", headers=None):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in self.fixed_headers.items():
            self.send_header(k, v)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)


def append_json_line(lock, path, entry):
    with lock, open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def configured_peer_args():
    """The command line of a configured peer (--cert, --key, --config, --log)
    and its JSON configuration."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--config", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    with open(args.config, encoding="utf-8") as f:
        config = json.load(f)
    return args, config


def serve_tls(server, cert, key, handshake_on_connect=True):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                    do_handshake_on_connect=handshake_on_connect)
    print("PORT %d" % server.server_address[1], flush=True)

    def wait_for_stdin_end():
        sys.stdin.buffer.read()
        server.shutdown()

    threading.Thread(target=wait_for_stdin_end, daemon=True).start()
    server.serve_forever()
