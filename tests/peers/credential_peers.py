#!/usr/bin/python3
"""Stand-ins for the services that hand out AWS credentials, for tests.

    credential_peers.py sts       [common options] [--cert F --key F] [--base-key ID:SECRET[:TOKEN]]
                                  [--web-token TEXT]
    credential_peers.py container [common options] [--path P] [--auth TEXT]
    credential_peers.py imds      [common options] [--role NAME] [--v1-only] [--require-token]

Common options: --host ADDR (default 127.0.0.1), --port N (default 0: any free port),
--issue ID:SECRET:TOKEN (the credentials handed out), --expire-seconds N (lifetime of
those credentials; default 3600).

Each prints "PORT <n>" on standard output once it listens, and runs until it is killed or
its standard input closes. Written from AWS's published descriptions of these services:

- sts: AWS STS query protocol (version 2011-06-15) over HTTPS when --cert/--key are given.
  AssumeRoleWithWebIdentity must be unsigned and carry the expected --web-token.
  AssumeRole must be signed with Signature Version 4 for "sts" by one of the --base-key
  credentials; the signature is recomputed with python3-botocore's signer. Answers and
  error answers are the published XML.
- container: the container credentials endpoint; GET of --path, with the Authorization
  header equal to --auth when that is given; JSON answers and JSON error answers.
- imds: the EC2 instance metadata service: PUT /latest/api/token (with the TTL header),
  then the role list and the role's credentials; --require-token refuses requests without
  the session token (401), --v1-only answers the token request with 405.

Control endpoints (any peer), on the same port:
  GET  /__control/log     JSON list of the requests seen: method, path, headers, body
  POST /__control/config  JSON object of settings to change: "mode" ("ok", "error",
                          "hang", "close", "garbage", "huge"), "expire_seconds", "issue"
                          ([id, secret, token]), "web_token", "delay" (seconds to wait
                          before each answer); imds only: "token" (how the token request
                          is answered: "ok", a status code such as 401 or 500, or "hang"
                          for no answer at all) and "require_token" (true or false)
"""

import argparse
import datetime
import hmac
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STS_NS = "https://sts.amazonaws.com/doc/2011-06-15/"


def iso8601(ts):
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")


class State:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.log = []
        self.mode = "ok"
        self.expire_seconds = args.expire_seconds
        self.delay = 0.0
        parts = (args.issue or "ASIAPEERISSUED:peer-issued-secret:peer-issued-token").split(":", 2)
        while len(parts) < 3:
            parts.append("")
        self.issue = parts
        self.web_token = getattr(args, "web_token", None)
        self.base_keys = {}
        for entry in getattr(args, "base_key", None) or []:
            p = entry.split(":", 2)
            self.base_keys[p[0]] = (p[1], p[2] if len(p) > 2 else "")
        self.args = args
        self.token_answer = "ok"
        self.require_token = bool(getattr(args, "require_token", False))


def make_handler(kind, state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):  # quiet
            pass

        def body(self):
            n = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(n) if n else b""

        def send(self, status, body, ctype="application/json", headers=()):
            if isinstance(body, str):
                body = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            for k, v in headers:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(body)

        def record(self, body):
            with state.lock:
                state.log.append({
                    "method": self.command,
                    "path": self.path,
                    "headers": [[k, v] for k, v in self.headers.items()],
                    "body": body.decode("utf-8", "replace"),
                    "time": time.time(),
                })

        def control(self, body):
            if self.path == "/__control/log" and self.command == "GET":
                with state.lock:
                    self.send(200, json.dumps(state.log))
                return True
            if self.path == "/__control/config" and self.command == "POST":
                cfg = json.loads(body or b"{}")
                with state.lock:
                    if "mode" in cfg:
                        state.mode = cfg["mode"]
                    if "expire_seconds" in cfg:
                        state.expire_seconds = int(cfg["expire_seconds"])
                    if "issue" in cfg:
                        state.issue = list(cfg["issue"])
                    if "web_token" in cfg:
                        state.web_token = cfg["web_token"]
                    if "delay" in cfg:
                        state.delay = float(cfg["delay"])
                    if "token" in cfg:
                        state.token_answer = cfg["token"]
                    if "require_token" in cfg:
                        state.require_token = bool(cfg["require_token"])
                self.send(200, "{}")
                return True
            return False

        def hang(self):
            """Never answers; holds the connection until the client gives up."""
            self.close_connection = True
            try:
                self.connection.settimeout(60)
                while self.connection.recv(1024):
                    pass
            except OSError:
                pass

        def faulty(self):
            """Applies the failure modes; True when the request is handled."""
            mode = state.mode
            if mode == "hang":
                self.hang()
                return True
            if mode == "close":
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return True
            if mode == "garbage":
                self.send(200, "<<<not { an answer", "text/plain")
                return True
            if mode == "huge":
                self.send(200, "x" * (8 * 1024 * 1024), "text/plain")
                return True
            return False

        def issued(self):
            with state.lock:
                key, secret, token = state.issue
                exp = time.time() + state.expire_seconds
            return key, secret, token, iso8601(exp)

        def handle_any(self):
            body = self.body()
            if self.control(body):
                return
            self.record(body)
            if state.delay:
                time.sleep(state.delay)
            if self.faulty():
                return
            getattr(self, "serve_" + kind)(body)

        do_GET = do_PUT = do_POST = handle_any

        # ---- STS ----------------------------------------------------------------------

        def sts_error(self, status, code, message, kind_="Sender"):
            xml = ('<ErrorResponse xmlns="%s"><Error><Type>%s</Type><Code>%s</Code>'
                   '<Message>%s</Message></Error><RequestId>%s</RequestId></ErrorResponse>'
                   % (STS_NS, kind_, code, message, uuid.uuid4()))
            self.send(status, xml, "text/xml")

        def serve_sts(self, body):
            if self.command != "POST" or self.path != "/":
                return self.sts_error(404, "NotFound", "no such resource")
            ctype = self.headers.get("Content-Type", "")
            if not ctype.startswith("application/x-www-form-urlencoded"):
                return self.sts_error(400, "InvalidParameterValue", "not a form body")
            form = dict(urllib.parse.parse_qsl(body.decode(), keep_blank_values=True))
            if form.get("Version") != "2011-06-15":
                return self.sts_error(400, "InvalidParameterValue", "bad Version")
            if state.mode == "error":
                return self.sts_error(403, "AccessDenied",
                                      "Not authorized to perform sts:%s" % form.get("Action"))
            action = form.get("Action")
            if action == "AssumeRoleWithWebIdentity":
                if "Authorization" in self.headers:
                    return self.sts_error(400, "InvalidParameterValue", "request is signed")
                for p in ("RoleArn", "RoleSessionName", "WebIdentityToken"):
                    if not form.get(p):
                        return self.sts_error(400, "MissingParameter", "missing " + p)
                if state.web_token is not None and form["WebIdentityToken"] != state.web_token:
                    return self.sts_error(400, "InvalidIdentityToken",
                                          "Couldn't retrieve verification key from your "
                                          "identity provider")
            elif action == "AssumeRole":
                problem = self.check_signature(body)
                if problem:
                    return self.sts_error(403, "SignatureDoesNotMatch", problem)
                for p in ("RoleArn", "RoleSessionName"):
                    if not form.get(p):
                        return self.sts_error(400, "MissingParameter", "missing " + p)
                d = form.get("DurationSeconds")
                if d is not None and not (d.isdigit() and 900 <= int(d) <= 43200):
                    return self.sts_error(400, "ValidationError", "bad DurationSeconds")
            else:
                return self.sts_error(400, "InvalidAction", "unknown action")
            key, secret, token, exp = self.issued()
            xml = ('<{a}Response xmlns="{ns}"><{a}Result><Credentials>'
                   '<AccessKeyId>{k}</AccessKeyId><SecretAccessKey>{s}</SecretAccessKey>'
                   '<SessionToken>{t}</SessionToken><Expiration>{e}</Expiration>'
                   '</Credentials><AssumedRoleUser><AssumedRoleId>AROA:{n}</AssumedRoleId>'
                   '<Arn>{r}/{n}</Arn></AssumedRoleUser></{a}Result><ResponseMetadata>'
                   '<RequestId>{id}</RequestId></ResponseMetadata></{a}Response>').format(
                       a=action, ns=STS_NS, k=key, s=secret, t=token, e=exp,
                       n=form["RoleSessionName"], r=form["RoleArn"], id=uuid.uuid4())
            self.send(200, xml, "text/xml")

        def check_signature(self, body):
            """Recomputes the Signature Version 4 signature with botocore; None when it matches."""
            from botocore.auth import SigV4Auth
            from botocore.awsrequest import AWSRequest
            from botocore.credentials import Credentials

            auth = self.headers.get("Authorization", "")
            prefix = "AWS4-HMAC-SHA256 "
            if not auth.startswith(prefix):
                return "no Signature Version 4 authorization"
            fields = dict(p.strip().split("=", 1) for p in auth[len(prefix):].split(","))
            cred = fields.get("Credential", "").split("/")
            if len(cred) != 5 or cred[3] != "sts" or cred[4] != "aws4_request":
                return "bad credential scope"
            key_id, date, region = cred[0], cred[1], cred[2]
            if key_id not in state.base_keys:
                return "unknown access key"
            secret, token = state.base_keys[key_id]
            amz_date = self.headers.get("X-Amz-Date", "")
            if not amz_date.startswith(date):
                return "X-Amz-Date does not match the scope"
            if token and self.headers.get("X-Amz-Security-Token") != token:
                return "missing session token"
            host = self.headers.get("Host", "")
            expected_region = "us-east-1" if host == "sts.amazonaws.com" else host.split(".")[1]
            if region != expected_region:
                return "signed for region %s, host %s" % (region, host)
            signed = fields.get("SignedHeaders", "").split(";")
            if "host" not in signed or "x-amz-date" not in signed:
                return "host and x-amz-date must be signed"
            headers = {}
            for name in signed:
                if self.headers.get(name) is None:
                    return "signed header %s missing" % name
                headers[name] = self.headers.get(name)
            req = AWSRequest(method="POST", url="https://%s/" % host, data=body, headers=headers)
            req.context["timestamp"] = amz_date
            signer = SigV4Auth(Credentials(key_id, secret, token or None), "sts", region)
            canonical = signer.canonical_request(req)
            want = signer.signature(signer.string_to_sign(req, canonical), req)
            if not hmac.compare_digest(want, fields.get("Signature", "")):
                return "The request signature we calculated does not match the signature you " \
                       "provided."
            return None

        # ---- container ----------------------------------------------------------------

        def serve_container(self, body):
            if self.command != "GET" or urllib.parse.urlsplit(self.path).path != state.args.path:
                return self.send(404, json.dumps({"code": "NotFound", "message": "no such path"}))
            if state.args.auth is not None and self.headers.get("Authorization") != state.args.auth:
                return self.send(401, json.dumps({"code": "AccessDenied",
                                                  "message": "authorization token is invalid"}))
            if state.mode == "error":
                return self.send(500, json.dumps({"code": "InternalError",
                                                  "message": "credentials are not available"}))
            key, secret, token, exp = self.issued()
            self.send(200, json.dumps({"RoleArn": "arn:aws:iam::123456789012:role/task",
                                       "AccessKeyId": key, "SecretAccessKey": secret,
                                       "Token": token, "Expiration": exp}))

        # ---- instance metadata --------------------------------------------------------

        def serve_imds(self, body):
            args = state.args
            path = urllib.parse.urlsplit(self.path).path
            if path == "/latest/api/token":
                if self.command != "PUT":
                    return self.send(405, "", "text/plain")
                if args.v1_only:
                    return self.send(405, "", "text/plain")
                answer = state.token_answer
                if answer == "hang":
                    return self.hang()
                if answer != "ok":
                    return self.send(int(answer), "", "text/plain")
                ttl = self.headers.get("X-aws-ec2-metadata-token-ttl-seconds", "")
                if not ttl.isdigit() or not 1 <= int(ttl) <= 21600:
                    return self.send(400, "", "text/plain")
                return self.send(200, state.token, "text/plain",
                                 [("X-aws-ec2-metadata-token-ttl-seconds", ttl)])
            if self.command != "GET":
                return self.send(405, "", "text/plain")
            given = self.headers.get("X-aws-ec2-metadata-token")
            if given is not None and given != state.token:
                return self.send(401, "", "text/plain")
            if given is None and state.require_token:
                return self.send(401, "", "text/plain")
            base = "/latest/meta-data/iam/security-credentials/"
            if path == base:
                return self.send(200, args.role, "text/plain")
            if path == base + args.role:
                if state.mode == "error":
                    return self.send(200, json.dumps({
                        "Code": "AssumeRoleUnauthorizedAccess",
                        "Message": "EC2 cannot assume the role",
                        "LastUpdated": iso8601(time.time())}))
                key, secret, token, exp = self.issued()
                return self.send(200, json.dumps({
                    "Code": "Success", "LastUpdated": iso8601(time.time()),
                    "Type": "AWS-HMAC", "AccessKeyId": key, "SecretAccessKey": secret,
                    "Token": token, "Expiration": exp}))
            return self.send(404, "", "text/plain")

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=["sts", "container", "imds"])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--issue")
    ap.add_argument("--expire-seconds", type=int, default=3600)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--base-key", action="append")
    ap.add_argument("--web-token")
    ap.add_argument("--path", default="/v2/credentials/task")
    ap.add_argument("--auth")
    ap.add_argument("--role", default="instance-role")
    ap.add_argument("--v1-only", action="store_true")
    ap.add_argument("--require-token", action="store_true")
    args = ap.parse_args()

    state = State(args)
    state.token = "imds-session-" + uuid.uuid4().hex
    server = ThreadingHTTPServer((args.host, args.port), make_handler(args.kind, state))
    server.daemon_threads = True
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        sys.stdin.read()  # until stdin closes
    except KeyboardInterrupt:
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
