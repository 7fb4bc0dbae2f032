#!/usr/bin/python3
"""TLS front for s3rver that checks Signature Version 4 the way the service does.

    s3_signing_front.py --cert server.pem --key server.key --upstream-port N
                        [--access-key S3RVER --secret S3RVER]

s3rver checks the access key id but not the signature of SigV4 requests, so
this front does: for every request signed with the known access key it
recomputes the signature with botocore from the received method, target,
signed headers and X-Amz-Date, and checks the payload hash. A mismatch is
answered like the service (403, XML error "SignatureDoesNotMatch" with
StringToSign and CanonicalRequest, or "XAmzContentSHA256Mismatch"); everything
else goes unchanged to s3rver on 127.0.0.1:N over HTTP. Listens on 127.0.0.1
on an ephemeral port, prints "PORT <n>" once ready and ends when its standard
input closes.
"""

import argparse
import hashlib
import hmac
import http.client
import http.server
import re
from xml.sax.saxutils import escape

import botocore.auth
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

import peer_serving

# Every header named in SignedHeaders is checked, User-Agent included.
botocore.auth.SIGNED_HEADERS_BLACKLIST = []

AUTH_RE = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=(?P<key>[^/]+)/(?P<date>\d{8})/(?P<region>[^/]*)/(?P<service>[^/]+)/aws4_request, "
    r"SignedHeaders=(?P<signed>[a-z0-9;-]+), Signature=(?P<sig>[0-9a-f]{64})$")

HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade"}


def error_xml(code, message, **extra):
    body = f"<Error><Code>{code}</Code><Message>{escape(message)}</Message>"
    for name, value in extra.items():
        body += f"<{name}>{escape(value)}</{name}>"
    body += "</Error>"
    return ('<?xml version="1.0" encoding="UTF-8"?>\n' + body).encode("utf-8")


class Front(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "s3-front"

    def log_message(self, fmt, *args):  # quiet
        pass

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _reply(self, status, body, headers=(), head=False):
        self.send_response(status)
        sent_length = False
        for name, value in headers:
            if name.lower() in HOP_BY_HOP:
                continue
            if name.lower() == "content-length":
                sent_length = True
            self.send_header(name, value)
        if not sent_length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def _refusal(self, body):
        self._reply(403, body, [("Content-Type", "application/xml")], head=self.command == "HEAD")

    def _check(self, body):
        """None when the request may go on, else the error document to answer."""
        auth = self.headers.get("Authorization")
        if not auth:
            return None
        m = AUTH_RE.match(auth)
        if not m:
            return error_xml("AuthorizationHeaderMalformed", "The authorization header is malformed.")
        if m["key"] != self.server.access_key:
            return None  # s3rver answers InvalidAccessKeyId
        amz_date = self.headers.get("X-Amz-Date", "")
        if not amz_date.startswith(m["date"]):
            return error_xml("AuthorizationHeaderMalformed", "The credential date does not match X-Amz-Date.")
        content_sha = self.headers.get("X-Amz-Content-SHA256", "")
        if content_sha != hashlib.sha256(body).hexdigest():
            return error_xml("XAmzContentSHA256Mismatch",
                             "The provided 'x-amz-content-sha256' header does not match what was computed.")
        signed = m["signed"].split(";")
        host = self.headers.get("Host", "")
        request = AWSRequest(method=self.command, url=f"https://{host}{self.path}", data=body)
        for name in signed:
            value = self.headers.get(name)
            if value is None:
                return error_xml("AccessDenied", f"Signed header {name} is missing.")
            request.headers[name] = value
        request.context["timestamp"] = amz_date
        signer = S3SigV4Auth(Credentials(self.server.access_key, self.server.secret), m["service"], m["region"])
        canonical = signer.canonical_request(request)
        string_to_sign = signer.string_to_sign(request, canonical)
        expected = signer.signature(string_to_sign, request)
        if signer.signed_headers(signer.headers_to_sign(request)) != m["signed"] or \
                not hmac.compare_digest(expected, m["sig"]):
            return error_xml(
                "SignatureDoesNotMatch",
                "The request signature we calculated does not match the signature you provided. "
                "Check your key and signing method.",
                AWSAccessKeyId=m["key"], StringToSign=string_to_sign, CanonicalRequest=canonical)
        return None

    def _forward(self):
        body = self._body()
        refusal = self._check(body)
        if refusal is not None:
            self._refusal(refusal)
            return
        upstream = http.client.HTTPConnection("127.0.0.1", self.server.upstream_port, timeout=60)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
        upstream.request(self.command, self.path, body=body if body else None, headers=headers)
        resp = upstream.getresponse()
        data = resp.read()
        reply_headers = [(k, v) for k, v in resp.getheaders()
                         if not (k.lower() == "content-length" and self.command != "HEAD")]
        upstream.close()
        self._reply(resp.status, data, reply_headers, head=self.command == "HEAD")

    do_GET = do_PUT = do_HEAD = do_DELETE = do_POST = _forward


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--upstream-port", type=int, required=True)
    parser.add_argument("--access-key", default="S3RVER")
    parser.add_argument("--secret", default="S3RVER")
    args = parser.parse_args()

    class Server(http.server.ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            pass  # e.g. a client that refused our certificate

    server = Server(("127.0.0.1", 0), Front)
    server.daemon_threads = True
    server.upstream_port = args.upstream_port
    server.access_key = args.access_key
    server.secret = args.secret
    # The handshake runs in the connection's own thread, not in accept().
    peer_serving.serve_tls(server, args.cert, args.key, handshake_on_connect=False)


if __name__ == "__main__":
    main()
