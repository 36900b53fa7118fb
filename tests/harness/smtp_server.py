"""A submission server for tests, on aiosmtpd (run with /usr/bin/python3).

Listens on 127.0.0.1 at a port the kernel picks and prints that port on the
first line of stdout once it accepts connections. Every accepted message is
spooled as <spool>/<seq>.json (written whole, then renamed into place) with
its envelope, whether the session was under TLS and the user that logged in;
with --lmtp-port it is also delivered to Dovecot over LMTP, and a message the
LMTP server refuses is refused here too.

Modes: STARTTLS offered and required before MAIL (default), TLS from the first
byte (--implicit-tls), no TLS at all (--no-tls), no usable AUTH mechanism
(--no-auth). AUTH is required in every mode but --no-auth. Recipients given
with --refuse get 550 at RCPT. With --oauth-introspect URL, AUTH XOAUTH2 is
offered too and its bearer token checked at that RFC 7662 endpoint (a refused
token gets the mechanism's JSON challenge, then 535).
"""
import argparse
import asyncio
import base64
import json
import os
import smtplib
import ssl
import sys
import urllib.parse
import urllib.request

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class OAuthSMTP(SMTP):
    """SMTP that also takes XOAUTH2, the token checked by introspection."""

    introspect_url = None
    ca_file = None

    def token_owner(self, token):
        body = urllib.parse.urlencode({"token": token}).encode()
        context = ssl.create_default_context(cafile=self.ca_file)
        with urllib.request.urlopen(self.introspect_url, data=body, context=context, timeout=10) as reply:
            answer = json.load(reply)
        return answer.get("username") if answer.get("active") is True else None

    async def auth_XOAUTH2(self, _, args):
        if len(args) < 2:
            blob = await self.challenge_auth("")
        else:
            try:
                blob = base64.b64decode(args[1].encode(), validate=True)
            except Exception:
                await self.push("501 5.5.2 Can't decode base64")
                return AuthResult(success=False, handled=True)
        fields = dict(part.split("=", 1) for part in blob.decode(errors="replace").split("\x01") if "=" in part)
        user = fields.get("user", "")
        auth = fields.get("auth", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        owner = await asyncio.get_running_loop().run_in_executor(None, self.token_owner, token) if token else None
        if owner is not None and owner == user:
            return AuthResult(success=True, auth_data=LoginPassword(user.encode(), b""))
        # The mechanism's failure: a JSON challenge the client answers with an empty line.
        await self.challenge_auth(json.dumps({"status": "401", "schemes": "bearer", "scope": "mail"}))
        return AuthResult(success=False, handled=False)


class Spool:
    def __init__(self, args):
        self.args = args
        self.seq = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.args.refuse:
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.args.lmtp_port:
            try:
                # smtplib reads one reply after LMTP's DATA, where LMTP gives
                # one per recipient: deliver to each in a transaction of its own.
                for rcpt in envelope.rcpt_tos:
                    with smtplib.LMTP("127.0.0.1", self.args.lmtp_port) as lmtp:
                        lmtp.sendmail(envelope.mail_from, [rcpt], envelope.content)
            except (smtplib.SMTPException, OSError) as error:
                return "451 4.3.0 delivery failed: %s" % str(error).replace("\r\n", " ")
        self.seq += 1
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "login": session.auth_data.login.decode() if session.auth_data else None,
            "data": base64.b64encode(envelope.content).decode(),
        }
        path = os.path.join(self.args.spool, "%06d.json" % self.seq)
        with open(path + ".tmp", "w") as out:
            json.dump(record, out)
        os.rename(path + ".tmp", path)
        return "250 2.0.0 queued as %06d" % self.seq


def authenticator_for(args):
    def authenticate(server, session, envelope, mechanism, auth_data):
        good = (isinstance(auth_data, LoginPassword)
                and auth_data.login.decode() == args.user
                and auth_data.password.decode() == args.password)
        if good:
            return AuthResult(success=True, auth_data=auth_data)
        return AuthResult(success=False, handled=False)
    return authenticate


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--spool", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--lmtp-port", type=int, default=0)
    parser.add_argument("--refuse", action="append", default=[])
    parser.add_argument("--implicit-tls", action="store_true")
    parser.add_argument("--no-tls", action="store_true")
    parser.add_argument("--no-auth", action="store_true")
    parser.add_argument("--oauth-introspect", default="")
    parser.add_argument("--ca", default="")
    args = parser.parse_args()
    OAuthSMTP.introspect_url = args.oauth_introspect
    OAuthSMTP.ca_file = args.ca or None

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    handler = Spool(args)

    def factory():
        kwargs = dict(hostname="localhost", authenticator=authenticator_for(args),
                      auth_required=not args.no_auth)
        if args.no_auth:
            kwargs["auth_exclude_mechanism"] = ["LOGIN", "PLAIN"]
        if args.implicit_tls or args.no_tls:
            kwargs["auth_require_tls"] = False
        else:
            kwargs.update(tls_context=context, require_starttls=True)
        return (OAuthSMTP if args.oauth_introspect else SMTP)(handler, **kwargs)

    server = await asyncio.get_running_loop().create_server(
        factory, "127.0.0.1", 0, ssl=context if args.implicit_tls else None)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
