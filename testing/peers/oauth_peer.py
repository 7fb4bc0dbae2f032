#!/usr/bin/python3
"""OAuth 2.0 authorisation server for the sign-in tests, over TLS on 127.0.0.1.

Serves a login page that redirects with a code (GET /authorize), the redirect
target (GET /callback) and the token endpoint (POST /token). Every request is
checked exactly (method, path, headers, the form body's items and their order,
state, PKCE S256, codes, client authentication); a request that fails a check
gets 400 {"error": "invalid_request"} and is logged with ok=false. Each request
is logged as one JSON line (--log); the form values are logged so the tests
can inspect them.

The behaviour comes from a JSON file (--config):
  client_id, client_secret, username, password, redirect_uri ("self": this
                    server's own /callback)
  basic_auth        password grant must carry "Authorization: Basic ..." (bool)
  refresh_secret    refresh body must end with client_secret (bool)
  token_extras      [[key, value], ...] expected after the standard token items
  authorize_extras  [[key, value], ...] expected after the standard query items
  authorize_mode    code | deny | deny-extra | wrong-state | no-state | reorder |
                    code-twice | empty-code | other-error | hold (no redirect) |
                    elsewhere | slash (redirect to a near miss of redirect_uri)
  refresh_token     the refresh token the server currently accepts
  refresh_mode      rotate | keep | invalid_grant | server_error
  replies           {"<grant_type>": [{"status": n, "body": "...", "headers": {...}}, ...]}
                    canned answers, used in order before the normal answer
Prints "PORT <n>" once it listens; ends when standard input closes.
"""
import base64
import hashlib
import http.server
import json
import secrets
import threading
import urllib.parse

import peer_serving
from peer_serving import Refused, expect, parse_form


class State:
    def __init__(self, config, log_path):
        self.config = config
        self.log_path = log_path
        self.lock = threading.Lock()
        self.codes = {}  # code -> {"challenge": ..., "redirect_uri": ...}
        self.refresh_token = config.get("refresh_token", "")
        self.replies = {k: list(v) for k, v in config.get("replies", {}).items()}

    def log(self, entry):
        peer_serving.append_json_line(self.lock, self.log_path, entry)


def make_handler(state):
    cfg = state.config

    class Handler(peer_serving.Handler):
        fixed_headers = {"Cache-Control": "no-store"}

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            entry = {"method": "GET", "path": url.path, "query": url.query, "ok": True}
            try:
                if url.path == "/authorize":
                    self.authorize(url, entry)
                elif url.path == "/callback":
                    self.send(200, "<html><body>signed in</body></html>", "text/html")
                else:
                    self.send(404, "{}")
            except Refused as e:
                entry["ok"] = False
                entry["why"] = str(e)
                self.send(400, "<html><body>refused: %s</body></html>" % e, "text/html")
            state.log(entry)

        def authorize(self, url, entry):
            items = urllib.parse.parse_qsl(url.query, keep_blank_values=True, strict_parsing=True)
            keys = [k for k, _ in items]
            std = ["client_id", "response_type", "redirect_uri", "state", "code_challenge",
                   "code_challenge_method"]
            extras = [list(x) for x in cfg.get("authorize_extras", [])]
            expect(keys == std + [k for k, _ in extras], "query items %r" % keys)
            q = dict(items)
            expect([list(x) for x in items[len(std):]] == extras, "extra items differ")
            expect(q["client_id"] == cfg["client_id"], "client_id")
            expect(q["response_type"] == "code", "response_type")
            expect(q["redirect_uri"] == cfg["redirect_uri"], "redirect_uri")
            expect(q["code_challenge_method"] == "S256", "code_challenge_method")
            expect(len(q["code_challenge"]) == 43, "code_challenge length")
            expect(len(q["state"]) >= 16, "state too short")
            entry["state"] = q["state"]
            code = secrets.token_urlsafe(24)
            with state.lock:
                state.codes[code] = {"challenge": q["code_challenge"]}
            st = q["state"]
            mode = cfg.get("authorize_mode", "code")
            if mode == "hold":  # a login form that the user never submits
                self.send(200, "<html><body><form>login</form></body></html>", "text/html")
                return
            params = {
                "code": [("code", code), ("state", st)],
                "reorder": [("state", st), ("session_state", "x&y=z"), ("code", code)],
                "deny": [("error", "access_denied"), ("state", st)],
                "deny-extra": [("error", "access_denied"), ("error_description", "user said no"), ("state", st)],
                "other-error": [("error", "server_error"), ("state", st)],
                "wrong-state": [("code", code), ("state", st[::-1] + "x")],
                "no-state": [("code", code)],
                "code-twice": [("code", code), ("code", "another"), ("state", st)],
                "empty-code": [("code", ""), ("state", st)],
                "elsewhere": [("code", code), ("state", st)],
                "slash": [("code", code), ("state", st)],
            }[mode]
            entry["code"] = code
            base = cfg["redirect_uri"]
            if mode in ("elsewhere", "slash"):
                # Near misses of the redirect address: another host name for
                # this server, or the same path with a trailing "/".
                port = self.server.server_address[1]
                base = ("https://127.0.0.1:%d/callback" % port) if mode == "elsewhere" else base + "/"
            target = base + "?" + urllib.parse.urlencode(params)
            self.send(302, "", "text/html", {"Location": target})

        def do_POST(self):
            url = urllib.parse.urlsplit(self.path)
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            entry = {"method": "POST", "path": url.path, "ok": True,
                     "content_type": self.headers.get("Content-Type"),
                     "authorization": self.headers.get("Authorization")}
            try:
                expect(url.path == "/token" and url.query == "", "path")
                expect(self.headers.get("Content-Type") == "application/x-www-form-urlencoded",
                       "Content-Type %r" % self.headers.get("Content-Type"))
                form = parse_form(body)
                entry["form"] = form
                grant = form[0][1] if form and form[0][0] == "grant_type" else None
                entry["grant_type"] = grant
                canned = state.replies.get(grant)
                if canned:
                    r = canned.pop(0)
                    self.send(r.get("status", 200), r.get("body", ""), r.get("content_type", "application/json"),
                              r.get("headers"))
                    entry["canned"] = True
                    state.log(entry)
                    return
                if grant == "authorization_code":
                    reply = self.code_grant(form)
                elif grant == "password":
                    reply = self.password_grant(form)
                elif grant == "refresh_token":
                    reply = self.refresh_grant(form)
                else:
                    raise Refused("grant_type %r" % grant)
                status, obj = reply
                self.send(status, json.dumps(obj))
            except Refused as e:
                entry["ok"] = False
                entry["why"] = str(e)
                self.send(400, json.dumps({"error": "invalid_request", "error_description": str(e)}))
            state.log(entry)

        def check_items(self, form, std):
            keys = [k for k, _ in form]
            extras = [list(x) for x in cfg.get("token_extras", [])]
            expect(keys == std + [k for k, _ in extras], "form items %r" % keys)
            expect([list(x) for x in form[len(std):]] == extras, "extra items differ")
            return dict(form[:len(std)])

        def tokens(self, with_refresh=True):
            obj = {"access_token": secrets.token_urlsafe(16), "token_type": "Bearer", "expires_in": 3600}
            if with_refresh:
                with state.lock:
                    state.refresh_token = secrets.token_urlsafe(16)
                    obj["refresh_token"] = state.refresh_token
            return obj

        def code_grant(self, form):
            expect(self.headers.get("Authorization") is None, "unexpected Authorization header")
            f = self.check_items(form, ["grant_type", "code", "redirect_uri", "client_id", "code_verifier"])
            with state.lock:
                issued = state.codes.pop(f["code"], None)
            expect(issued is not None, "unknown or reused code")
            expect(f["redirect_uri"] == cfg["redirect_uri"], "redirect_uri")
            expect(f["client_id"] == cfg["client_id"], "client_id")
            v = f["code_verifier"]
            expect(43 <= len(v) <= 128, "code_verifier length")
            digest = base64.urlsafe_b64encode(hashlib.sha256(v.encode("ascii")).digest()).rstrip(b"=").decode()
            expect(digest == issued["challenge"], "PKCE verifier does not match the challenge")
            return 200, self.tokens()

        def password_grant(self, form):
            f = self.check_items(form, ["grant_type", "username", "password"])
            if cfg.get("basic_auth"):
                want = "Basic " + base64.b64encode(
                    (cfg["client_id"] + ":" + cfg["client_secret"]).encode("utf-8")).decode()
                expect(self.headers.get("Authorization") == want, "client authentication")
            else:
                expect(self.headers.get("Authorization") is None, "unexpected Authorization header")
            if f["username"] != cfg["username"] or f["password"] != cfg["password"]:
                return 401, {"error": "invalid_grant", "error_description": "Invalid credentials given."}
            return 200, self.tokens()

        def refresh_grant(self, form):
            expect(self.headers.get("Authorization") is None, "unexpected Authorization header")
            keys = [k for k, _ in form]
            std = ["grant_type", "refresh_token", "redirect_uri", "client_id"]
            tail = ["client_secret"] if cfg.get("refresh_secret") else []
            expect(keys == std + tail, "form items %r" % keys)
            f = dict(form)
            expect(f["client_id"] == cfg["client_id"], "client_id")
            expect(f["redirect_uri"] == cfg["redirect_uri"], "redirect_uri")
            if tail:
                expect(f["client_secret"] == cfg["client_secret"], "client_secret")
            mode = cfg.get("refresh_mode", "rotate")
            if mode == "server_error":
                return 500, {"error": "server_error"}
            if mode == "invalid_grant" or f["refresh_token"] != state.refresh_token:
                return 400, {"error": "invalid_grant"}
            return 200, self.tokens(with_refresh=(mode == "rotate"))

    return Handler


def main():
    args, config = peer_serving.configured_peer_args()
    state = State(config, args.log)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(state))
    if config.get("redirect_uri") == "self":
        config["redirect_uri"] = "https://localhost:%d/callback" % server.server_address[1]
    peer_serving.serve_tls(server, args.cert, args.key)


if __name__ == "__main__":
    main()
