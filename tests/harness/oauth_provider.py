#!/usr/bin/python3
"""A small OAuth 2.0 provider for tests, over TLS on 127.0.0.1.

/authorize      redirects at once with a code for the login_hint user (PKCE S256 kept)
/token          authorization_code (checks the PKCE verifier, the redirect and the
                client id) and refresh_token grants; --lifetime sets expires_in
/introspect     RFC 7662 form (POST token=...), for Dovecot's oauth2 passdb and
                the SMTP test server: {"active": true, "username": ...}
/admin/expire   every access token issued so far stops being active
/admin/revoke   every refresh token issued so far stops working
/admin/stats    how many grants of each kind were made
/admin/issue?user=U  tokens for U without the browser (for tests of what comes after)
/admin/trickle?ms=N  from now on /token answers one byte every N milliseconds
Writes its port to --port-file once it listens.
"""
import argparse
import base64
import hashlib
import json
import os
import secrets
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
grants = {"authorization_code": 0, "refresh_token": 0}
codes = {}      # code -> (user, client_id, redirect_uri, challenge)
access = {}     # token -> (user, expiry)
refresh = {}    # token -> user
issued = []     # every access and refresh token ever handed out
trickle = [0.0]  # seconds between two bytes of a /token answer; 0: at once
ARGS = None


def issue(user):
    token = "at-" + secrets.token_urlsafe(24)
    rtoken = "rt-" + secrets.token_urlsafe(24)
    with lock:
        access[token] = (user, time.time() + ARGS.lifetime)
        refresh[rtoken] = user
        issued.extend([token, rtoken])
    return {"access_token": token, "token_type": "Bearer", "expires_in": ARGS.lifetime,
            "refresh_token": rtoken, "scope": "mail"}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, headers=()):
        data = json.dumps(body).encode() if not isinstance(body, bytes) else body
        if trickle[0] > 0 and urllib.parse.urlsplit(self.path).path == "/token":
            return self.reply_slowly(status, data)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def reply_slowly(self, status, data):
        raw = ("HTTP/1.1 %d OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
               "Connection: close\r\n\r\n" % (status, len(data))).encode() + data
        self.close_connection = True
        try:
            for i in range(len(raw)):
                self.wfile.write(raw[i:i + 1])
                self.wfile.flush()
                time.sleep(trickle[0])
        except OSError:
            pass  # the client gave up

    def form(self):
        n = int(self.headers.get("Content-Length", "0"))
        return {k: v[0] for k, v in urllib.parse.parse_qs(self.rfile.read(n).decode()).items()}

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        if url.path == "/authorize":
            if q.get("response_type") != "code" or q.get("code_challenge_method") != "S256" \
                    or "code_challenge" not in q or "redirect_uri" not in q:
                return self.reply(400, {"error": "invalid_request"})
            code = "c-" + secrets.token_urlsafe(16)
            with lock:
                codes[code] = (q.get("login_hint", ""), q.get("client_id"), q["redirect_uri"],
                               q["code_challenge"])
            target = q["redirect_uri"] + "?" + urllib.parse.urlencode(
                {"code": code, "state": q.get("state", "")})
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if url.path == "/admin/expire":
            with lock:
                for t in access:
                    access[t] = (access[t][0], 0)
            return self.reply(200, {"ok": True})
        if url.path == "/admin/issue":
            return self.reply(200, issue(q.get("user", "")))
        if url.path == "/admin/stats":
            with lock:
                return self.reply(200, dict(grants))
        if url.path == "/admin/tokens":
            with lock:
                return self.reply(200, {"tokens": list(issued)})
        if url.path == "/admin/trickle":
            trickle[0] = int(q.get("ms", "0")) / 1000.0
            return self.reply(200, {"ok": True})
        if url.path == "/admin/revoke":
            with lock:
                refresh.clear()
            return self.reply(200, {"ok": True})
        self.reply(404, {"error": "not_found"})

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        f = self.form()
        if url.path == "/token":
            if f.get("grant_type") == "authorization_code":
                with lock:
                    entry = codes.pop(f.get("code", ""), None)
                if entry is None:
                    return self.reply(400, {"error": "invalid_grant"})
                user, client_id, redirect_uri, challenge = entry
                verifier = f.get("code_verifier", "")
                digest = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
                if digest != challenge or f.get("redirect_uri") != redirect_uri or f.get("client_id") != client_id:
                    return self.reply(400, {"error": "invalid_grant"})
                with lock:
                    grants["authorization_code"] += 1
                return self.reply(200, issue(user))
            if f.get("grant_type") == "refresh_token":
                with lock:
                    user = refresh.get(f.get("refresh_token", ""))
                if user is None:
                    return self.reply(400, {"error": "invalid_grant", "error_description": "revoked"})
                with lock:
                    grants["refresh_token"] += 1
                return self.reply(200, issue(user))
            return self.reply(400, {"error": "unsupported_grant_type"})
        if url.path == "/introspect":
            with lock:
                entry = access.get(f.get("token", ""))
            if entry is None or entry[1] < time.time():
                return self.reply(200, {"active": False})
            return self.reply(200, {"active": True, "username": entry[0]})
        self.reply(404, {"error": "not_found"})


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--lifetime", type=int, default=3600)
    ARGS = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(ARGS.cert, ARGS.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    with open(ARGS.port_file + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    os.rename(ARGS.port_file + ".tmp", ARGS.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
