#!/usr/bin/python3
"""Model-hosting service for the upload tests, over TLS on 127.0.0.1: a P3D-like
or a Sketchfab-like service with its token, upload and details endpoints.

Every request is checked (method, path, headers, Bearer and Basic
authentication, the form items and their order, the multipart fields and
their order); a request that fails a check gets 400 {"error": "invalid_request"}
and is logged with ok=false and the reason. Each request is logged as one JSON
line (--log). Multipart bodies are read with Python's email parser; an
uploaded zip is read back with zipfile, its entries listed and extracted
(under their base names) into a folder named in the log; file parts are kept
there too.

Endpoints:
  p3d:       GET /o/authorize/ (redirects with code and state, PKCE S256),
             POST /o/token/ (authorization_code, refresh_token),
             GET / (the maker's site: the sign-in redirect target),
             POST / (the upload)
  sketchfab: POST /oauth2/token/ (password with Basic client authentication,
             refresh_token with the client secret in the body),
             POST /v3/models (the upload), GET /v3/models/<uid> (details)

Configuration (--config, JSON):
  service        "p3d" | "sketchfab"
  client_id, client_secret, username, password, redirect_uri
  refresh_token  a refresh token accepted from the start (optional)
  authorize_mode "code" (redirect with a code) | "hold" (a login page that never redirects)
  upload_reply / details_reply  {"status": n, "body": "..."} answered instead of
                 the normal reply; "{port}" in a body is this server's port
  upload_mode / details_mode  "normal" | "stall" (read the request, then send
                 nothing for stall_seconds) | "slow" (read the body slowly)
  site_host, api_host  host names in the normal replies (default "localhost")
Prints "PORT <n>" once it listens; ends when standard input closes.
"""
import base64
import email.parser
import email.policy
import hashlib
import http.server
import io
import json
import os
import secrets
import ssl
import threading
import time
import urllib.parse
import zipfile

import peer_serving
from peer_serving import Refused, expect, parse_form


class State:
    def __init__(self, config, log_path):
        self.config = config
        self.log_path = log_path
        self.dir = os.path.dirname(os.path.abspath(log_path))
        self.lock = threading.Lock()
        self.codes = {}
        self.refresh_tokens = set([config["refresh_token"]] if config.get("refresh_token") else [])
        self.access_tokens = set()
        self.uploads = 0
        self.closing = threading.Event()

    def log(self, entry):
        peer_serving.append_json_line(self.lock, self.log_path, entry)

    def tokens(self):
        access = secrets.token_urlsafe(18)
        refresh = secrets.token_urlsafe(18)
        with self.lock:
            self.access_tokens.add(access)
            self.refresh_tokens.add(refresh)
        return {"access_token": access, "refresh_token": refresh, "token_type": "Bearer", "expires_in": 3600}


def make_handler(state):
    cfg = state.config
    p3d = cfg["service"] == "p3d"

    class Handler(peer_serving.Handler):
        entry = None

        def send(self, *args, **kwargs):
            # The request is on record before its reply leaves: a test that has the reply finds it in the log.
            self.record()
            super().send(*args, **kwargs)

        def record(self):
            entry, self.entry = self.entry, None
            if entry is not None:
                state.log(entry)

        def canned(self, key):
            reply = cfg.get(key)
            if reply is None:
                return None
            body = reply.get("body", "").replace("{port}", str(self.server.server_address[1]))
            return reply.get("status", 200), body

        def stall(self, entry):
            entry["stalled"] = True
            self.record()
            deadline = time.time() + cfg.get("stall_seconds", 20)
            while time.time() < deadline and not state.closing.is_set():
                time.sleep(0.05)
            self.close_connection = True

        def bearer(self):
            auth = self.headers.get("Authorization") or ""
            expect(auth.startswith("Bearer "), "no Bearer authorization")
            with state.lock:
                expect(auth[len("Bearer "):] in state.access_tokens, "unknown access token")

        def read_body(self, mode):
            length = int(self.headers.get("Content-Length", "0"))
            body = b""
            while len(body) < length:
                piece = self.rfile.read(min(16384 if mode == "slow" else length, length - len(body)))
                if not piece:
                    break
                body += piece
                if mode == "slow":
                    time.sleep(0.03)
            return body, length

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            entry = {"method": "GET", "path": url.path, "ok": True, "host": self.headers.get("Host"),
                     "authorization": self.headers.get("Authorization")}
            self.entry = entry
            try:
                if p3d and url.path == "/o/authorize/":
                    self.authorize(url, entry)
                elif p3d and url.path == "/":
                    self.send(200, "<html><body>signed in</body></html>", "text/html")
                elif not p3d and url.path.startswith("/v3/models/"):
                    self.bearer()
                    entry["uid"] = url.path[len("/v3/models/"):]
                    if cfg.get("details_mode") == "stall":
                        self.stall(entry)
                        return
                    reply = self.canned("details_reply")
                    if reply is None:
                        site = "https://%s:%d" % (cfg.get("site_host", "localhost"), self.server.server_address[1])
                        reply = 200, json.dumps({"uid": entry["uid"], "viewerUrl": site + "/models/" + entry["uid"]})
                    self.send(*reply)
                else:
                    raise Refused("no such address")
            except Refused as e:
                self.refuse(entry, e)
            self.record()

        def refuse(self, entry, e):
            entry["ok"] = False
            entry["why"] = str(e)
            self.send(400, json.dumps({"error": "invalid_request", "detail": str(e)}))

        def authorize(self, url, entry):
            items = urllib.parse.parse_qsl(url.query, keep_blank_values=True, strict_parsing=True)
            keys = [k for k, _ in items]
            expect(keys == ["client_id", "response_type", "redirect_uri", "state", "code_challenge",
                            "code_challenge_method"], "query items %r" % keys)
            q = dict(items)
            expect(q["client_id"] == cfg["client_id"], "client_id")
            expect(q["response_type"] == "code", "response_type")
            expect(q["redirect_uri"] == cfg["redirect_uri"], "redirect_uri")
            expect(q["code_challenge_method"] == "S256", "code_challenge_method")
            if cfg.get("authorize_mode") == "hold":  # a login form the user never submits
                self.send(200, "<html><body><form>login</form></body></html>", "text/html")
                return
            code = secrets.token_urlsafe(24)
            with state.lock:
                state.codes[code] = q["code_challenge"]
            target = cfg["redirect_uri"] + "?" + urllib.parse.urlencode([("code", code), ("state", q["state"])])
            self.send(302, "", "text/html", {"Location": target})

        def do_POST(self):
            url = urllib.parse.urlsplit(self.path)
            entry = {"method": "POST", "path": url.path, "ok": True, "host": self.headers.get("Host"),
                     "content_type": self.headers.get("Content-Type"),
                     "authorization": self.headers.get("Authorization")}
            self.entry = entry
            try:
                token_path = "/o/token/" if p3d else "/oauth2/token/"
                upload_path = "/" if p3d else "/v3/models"
                if url.path == token_path and url.query == "":
                    body, _ = self.read_body("normal")
                    status, obj = self.token(body, entry)
                    self.send(status, json.dumps(obj))
                elif url.path == upload_path and url.query == "":
                    self.upload(entry)
                    return
                else:
                    self.read_body("normal")
                    raise Refused("no such address")
            except Refused as e:
                self.refuse(entry, e)
            self.record()

        def token(self, body, entry):
            expect(self.headers.get("Content-Type") == "application/x-www-form-urlencoded", "Content-Type")
            form = parse_form(body)
            keys = [k for k, _ in form]
            f = dict(form)
            grant = f.get("grant_type")
            entry["grant_type"] = grant
            entry["keys"] = keys
            if grant == "refresh_token":
                expect(self.headers.get("Authorization") is None, "unexpected Authorization header")
                want = ["grant_type", "refresh_token", "redirect_uri", "client_id"]
                if not p3d:
                    want.append("client_secret")
                expect(keys == want, "form items %r" % keys)
                expect(f["client_id"] == cfg["client_id"], "client_id")
                expect(f["redirect_uri"] == cfg["redirect_uri"], "redirect_uri")
                if not p3d:
                    expect(f["client_secret"] == cfg["client_secret"], "client_secret")
                with state.lock:
                    known = f["refresh_token"] in state.refresh_tokens
                    state.refresh_tokens.discard(f["refresh_token"])
                if not known:
                    return 400, {"error": "invalid_grant"}
                return 200, state.tokens()
            if p3d and grant == "authorization_code":
                expect(self.headers.get("Authorization") is None, "unexpected Authorization header")
                expect(keys == ["grant_type", "code", "redirect_uri", "client_id", "code_verifier"],
                       "form items %r" % keys)
                with state.lock:
                    challenge = state.codes.pop(f["code"], None)
                expect(challenge is not None, "unknown or reused code")
                expect(f["redirect_uri"] == cfg["redirect_uri"], "redirect_uri")
                expect(f["client_id"] == cfg["client_id"], "client_id")
                digest = base64.urlsafe_b64encode(
                    hashlib.sha256(f["code_verifier"].encode("ascii")).digest()).rstrip(b"=").decode()
                expect(digest == challenge, "PKCE verifier")
                return 200, state.tokens()
            if not p3d and grant == "password":
                expect(keys == ["grant_type", "username", "password"], "form items %r" % keys)
                want = "Basic " + base64.b64encode(
                    (cfg["client_id"] + ":" + cfg["client_secret"]).encode("utf-8")).decode()
                expect(self.headers.get("Authorization") == want, "client authentication")
                if f["username"] != cfg["username"] or f["password"] != cfg["password"]:
                    return 401, {"error": "invalid_grant", "error_description": "Invalid credentials given."}
                return 200, state.tokens()
            raise Refused("grant_type %r" % grant)

        def upload(self, entry):
            mode = cfg.get("upload_mode", "normal")
            try:
                self.bearer()
                body, length = self.read_body(mode)
            except (ConnectionError, ssl.SSLError):
                entry["aborted"] = True
                self.record()
                return
            except Refused:
                self.read_body("normal")
                raise
            if len(body) < length:
                entry["aborted"] = True
                entry["received"] = len(body)
                self.record()
                return
            ctype = self.headers.get("Content-Type", "")
            expect(ctype.startswith("multipart/form-data; boundary="), "Content-Type %r" % ctype)
            raw = b"Content-Type: " + ctype.encode() + b"\r\nMIME-Version: 1.0\r\n\r\n" + body
            msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(raw)
            expect(msg.is_multipart() and not msg.defects, "multipart defects %r" % msg.defects)
            with state.lock:
                state.uploads += 1
                n = state.uploads
            parts = []
            for part in msg.iter_parts():
                payload = part.get_payload(decode=True) or b""
                info = {
                    "headers": [[k, str(v)] for k, v in part.items()],
                    "name": part.get_param("name", header="content-disposition"),
                    "filename": part.get_filename(),
                    "size": len(payload),
                    "sha256": hashlib.sha256(payload).hexdigest(),
                    "text": payload.decode("utf-8", "replace") if len(payload) < 1024 else None,
                }
                if info["filename"] is not None:
                    # File parts are kept for the test to read (images, archives).
                    folder = os.path.join(state.dir, "received-%d" % n)
                    os.makedirs(folder, exist_ok=True)
                    info["saved"] = os.path.join(folder, "part-" + info["name"])
                    with open(info["saved"], "wb") as f:
                        f.write(payload)
                if info["name"] == "modelFile":
                    info["zip"], info["zip_dir"] = self.read_zip(payload, n)
                parts.append(info)
            entry["parts"] = parts
            names = [p["name"] for p in parts]
            if p3d:
                self.check_p3d(parts, names)
            else:
                expect(names == ["name", "tags", "description", "isInspectable", "license", "modelFile"],
                       "fields %r" % names)
                expect(parts[3]["text"] == "true" and parts[4]["text"] == "by-nc-sa", "fixed fields")
                expect(parts[5]["filename"], "modelFile without a file name")
            if mode == "stall":
                self.stall(entry)
                return
            reply = self.canned("upload_reply")
            if reply is None:
                if p3d:
                    reply = 200, json.dumps({"status": 200, "result": {"viewer_model": {
                        "shortid": cfg.get("shortid", "m%d" % n)}}})
                else:
                    uid = "uid%d" % n
                    api = "https://%s:%d" % (cfg.get("api_host", "localhost"), self.server.server_address[1])
                    reply = 201, json.dumps({"uid": uid, "uri": api + "/v3/models/" + uid})
            self.send(*reply)

        def check_p3d(self, parts, names):
            expect(names[:3] == ["model_info", "model_settings", "model"], "fields %r" % names)
            info = json.loads(parts[0]["text"])
            expect(sorted(info) == ["description", "name"], "model_info members")
            expect(parts[1]["text"] == '{"default_navigation":"turntable"}', "model_settings")
            expect(parts[2]["filename"], "model without a file name")
            rest = names[3:]
            textures = [x for x in rest if x.startswith("new-tex-idx-")]
            expect(textures == ["new-tex-idx-%d" % i for i in range(len(textures))], "texture fields %r" % rest)
            tail = rest[len(textures):]
            want_tail = (["materials"] if textures else []) + (["snapshot"] if "snapshot" in tail else [])
            expect(tail == want_tail, "fields %r" % names)
            if textures:
                mat = json.loads(parts[3 + len(textures)]["text"])
                indices = sorted(v["new_index"] for v in mat[0]["textures"].values())
                expect(indices == list(range(len(textures))), "materials indices")

        def read_zip(self, payload, n):
            folder = os.path.join(state.dir, "received-%d" % n, "zip")
            os.makedirs(folder, exist_ok=True)
            entries = []
            try:
                with zipfile.ZipFile(io.BytesIO(payload)) as z:
                    expect(z.testzip() is None, "zip CRC")
                    for info in z.infolist():
                        data = z.read(info)
                        base = os.path.basename(info.filename)
                        expect(base == info.filename and base not in ("", ".", ".."), "entry %r" % info.filename)
                        with open(os.path.join(folder, base), "wb") as f:
                            f.write(data)
                        entries.append({"name": info.filename, "size": len(data),
                                        "sha256": hashlib.sha256(data).hexdigest(),
                                        "deflated": info.compress_type == zipfile.ZIP_DEFLATED})
            except zipfile.BadZipFile as e:
                raise Refused("not a zip: %s" % e)
            return entries, folder

    return Handler


def main():
    args, config = peer_serving.configured_peer_args()
    state = State(config, args.log)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(state))
    server.daemon_threads = True
    port = server.server_address[1]
    for key in ("redirect_uri",):
        if key in config:
            config[key] = config[key].replace("{port}", str(port))
    orig_shutdown = server.shutdown

    def shutdown():
        state.closing.set()
        orig_shutdown()

    server.shutdown = shutdown
    peer_serving.serve_tls(server, args.cert, args.key)


if __name__ == "__main__":
    main()
