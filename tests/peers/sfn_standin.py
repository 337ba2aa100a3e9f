#!/usr/bin/python3
"""A local Step Functions endpoint for tests and the run command.

  /usr/bin/python3 tests/peers/sfn_standin.py --cert CERT --key KEY \
      --credentials AKID:SECRET[:TOKEN] [--credentials ...] [--region eu-west-1]

Serves HTTPS (HTTP/1.1, keep-alive) on 127.0.0.1, port 0 unless --port is given, and a
plain-HTTP control interface on another free port. Prints "PORT <n>" and then
"CONTROL <n>" on standard output when ready. Runs until killed, or until standard input
closes when it is a pipe.

Every request's Signature Version 4 is recomputed with python3-botocore's signer (an
implementation that is not the product's) from the request's own X-Amz-Date and signed
header list, with the secret of the access key it names. A request that does not verify
gets 403 with an AWS JSON error; nothing scripted is used up by it.

StartExecution (POST /, X-Amz-Target AWSStepFunctions.StartExecution) is answered with
{"executionArn": ..., "startDate": <seconds>} where the execution ARN is the state
machine's with ":execution:" and a counter or the given name.

Control interface (JSON over plain HTTP on 127.0.0.1):
  GET    /requests   every request so far, oldest first (see Record)
  DELETE /requests   forget them
  POST   /script     append answers (a JSON list of objects) to the queue of scripted
                     answers; each signed request uses up the first one
  DELETE /script     empty the queue
  GET    /script     {"left": n}

A scripted answer is an object with any of:
  "delay": seconds to wait before acting
  "action": "answer" (default), "reset" (TCP reset instead of an answer), "close" (close
            the connection without an answer), "cut-reset" / "cut-close" (send the head
            and the first "send_bytes" bytes of the body, then reset / close),
            "cut-head" (send the first "send_bytes" bytes of the head, by default its
            status line, then close)
  "status", "reason": the status line (default 200 OK, or 400 with "error")
  "error", "message", "message_key": an AWS JSON error body {"__type": "...#<error>",
            <message_key or "message">: <message>}
  "body" (text) or "body_hex" (bytes); no body and no "error": a normal answer's body
            when the status is 200, else an empty body
  "headers": [[name, value], ...] added to the answer (e.g. Retry-After, Location)
  "request_id": the x-amzn-RequestId value, or null to leave the header out
  "content_type": replaces application/x-amz-json-1.0 (null: no Content-Type)
  "repeat": n, the same answer for the next n requests
  "stream": {"text": T | "hex": H | "zeros": N, "count": K, "gzip": true}: the body goes
            without a length (chunked): the answer's body, then the piece (T, the bytes H,
            or N zero bytes) K times, or for ever without "count" (until the client goes);
            with "gzip" it carries Content-Encoding gzip and the body and the piece are
            each a gzip member of their own ("zeros": 1048576, "count": 1024: about 1 MB
            that decodes to 1 GiB)

Plans give each request its answer by what it carries, for many concurrent callers:
  POST   /plans      {"name": [answer, ...], ...} adds named plans (answers as above,
                     without "repeat")
  DELETE /plans      forgets the plans and the attempts counted
A signed request whose body holds "plan=<name>" for a known plan is the nth attempt of its
body (requests with the same body bytes count together) and gets the plan's nth answer, or a
normal answer past the plan's end. Plans come before the queue of scripted answers.
"""

import argparse
import base64
import gzip
import http.server
import itertools
import json
import os
import re
import socket
import socketserver
import ssl
import stat
import struct
import threading
import time
import uuid
from datetime import datetime, timezone

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

JSON_TYPE = "application/x-amz-json-1.0"
TARGET = "AWSStepFunctions.StartExecution"
SERVICE = "states"
SKEW = 15 * 60  # seconds a signing time may be off, as AWS allows
PLAN = re.compile(rb"plan=([A-Za-z0-9_.-]+)")
ERROR_PREFIX = "com.amazonaws.swf.service.v2.model#"
AUTH = re.compile(r"^AWS4-HMAC-SHA256 Credential=([^/, ]+)/(\d{8})/([^/, ]+)/([^/, ]+)/aws4_request,"
                  r" SignedHeaders=([a-z0-9;_.-]+), Signature=([0-9a-f]{64})$")
STATE_MACHINE = re.compile(r"^arn:(aws[a-z-]*):states:([a-z0-9-]+):(\d{12}):stateMachine:"
                           r"([A-Za-z0-9_-]{1,80})$")


class Rejection(Exception):
    """A request the service refuses before looking at it: status, code, message."""

    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


class Service:
    """State shared by the HTTPS and control servers."""

    def __init__(self, credentials, region):
        self.credentials = credentials  # access key id -> (secret, session token or None)
        self.region = region
        self.lock = threading.Lock()
        self.records = []
        self.script = []
        self.plans = {}
        self.attempts = {}  # body -> requests with it so far, for plans
        self.executions = itertools.count(1)
        self.connections = itertools.count(1)

    def record(self, rec):
        with self.lock:
            self.records.append(rec)

    def next_scripted(self, body=b""):
        with self.lock:
            if self.plans:
                m = PLAN.search(body)
                plan = self.plans.get(m.group(1).decode()) if m else None
                if plan is not None:
                    n = self.attempts.get(body, 0)
                    self.attempts[body] = n + 1
                    return plan[n] if n < len(plan) else None
            if not self.script:
                return None
            step = self.script[0]
            left = step.get("repeat", 1) - 1
            if left > 0:
                self.script[0] = dict(step, repeat=left)
            else:
                self.script.pop(0)
            return step

    # -- Signature Version 4 --------------------------------------------------------------

    def check_signature(self, method, path, headers, body):
        """Raises Rejection unless the request is signed as AWS would accept it."""
        auth = _values(headers, "authorization")
        if len(auth) != 1:
            raise Rejection(403, "MissingAuthenticationTokenException",
                            "Missing Authentication Token")
        m = AUTH.match(auth[0])
        if not m:
            raise Rejection(403, "IncompleteSignatureException",
                            "Authorization header is not a well-formed AWS4-HMAC-SHA256 value")
        akid, day, region, service, signed, signature = m.groups()
        if akid not in self.credentials:
            raise Rejection(403, "UnrecognizedClientException",
                            "The security token included in the request is invalid.")
        secret, token = self.credentials[akid]
        dates = _values(headers, "x-amz-date")
        if len(dates) != 1 or not re.fullmatch(r"\d{8}T\d{6}Z", dates[0]):
            raise Rejection(403, "IncompleteSignatureException",
                            "Authorization header requires existence of a valid X-Amz-Date")
        amz_date = dates[0]
        if day != amz_date[:8] or region != self.region or service != SERVICE:
            raise Rejection(403, "InvalidSignatureException",
                            "Credential should be scoped to a valid region and service: %s/%s/%s"
                            % (day, region, service))
        when = datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=timezone.utc)
        if abs(time.time() - when.timestamp()) > SKEW:
            raise Rejection(403, "InvalidSignatureException",
                            "Signature expired: %s is not within 15 minutes of now" % amz_date)
        names = signed.split(";")
        if names != sorted(set(names)) or "host" not in names or "x-amz-date" not in names:
            raise Rejection(403, "InvalidSignatureException",
                            "SignedHeaders must be sorted, unique, and name host and x-amz-date")
        tokens = _values(headers, "x-amz-security-token")
        if token is not None and (tokens != [token] or "x-amz-security-token" not in names):
            raise Rejection(403, "UnrecognizedClientException",
                            "The security token included in the request is invalid.")
        if token is None and tokens:
            raise Rejection(403, "UnrecognizedClientException",
                            "The security token included in the request is invalid.")
        unsigned = sorted({k.lower() for k, _ in headers if k.lower().startswith("x-amz-")}
                          - set(names) - {"x-amz-content-sha256"})
        if unsigned:
            raise Rejection(403, "InvalidSignatureException",
                            "These headers must be signed: %s" % ", ".join(unsigned))
        # botocore's signer over exactly the headers the request says it signed.
        host = _values(headers, "host")
        if len(host) != 1:
            raise Rejection(400, "InvalidRequest", "exactly one Host header is required")
        req = AWSRequest(method=method, url="https://%s%s" % (host[0], path), data=body)
        for name in names:
            values = _values(headers, name)
            if not values:
                raise Rejection(403, "InvalidSignatureException",
                                "signed header %s is not in the request" % name)
            for v in values:
                req.headers[name] = v
        req.context["timestamp"] = amz_date
        signer = SigV4Auth(Credentials(akid, secret, token), SERVICE, self.region)
        if signer.signed_headers(signer.headers_to_sign(req)) != signed:
            raise Rejection(403, "InvalidSignatureException",
                            "The request signature we calculated does not match the signature "
                            "you provided: signed header list differs")
        canonical = signer.canonical_request(req)
        expected = signer.signature(signer.string_to_sign(req, canonical), req)
        if expected != signature:
            raise Rejection(403, "InvalidSignatureException",
                            "The request signature we calculated does not match the signature "
                            "you provided. Check your AWS Secret Access Key and signing method. "
                            "Consult the service documentation for details.")

    # -- StartExecution -------------------------------------------------------------------

    def start_execution(self, headers, body):
        """(status, body bytes) of the service's own answer to a verified request."""
        target = _values(headers, "x-amz-target")
        if target != [TARGET]:
            return _error_body(400, "UnknownOperationException", None)
        ctype = _values(headers, "content-type")
        if ctype != [JSON_TYPE]:
            return _error_body(400, "SerializationException",
                               "expected Content-Type %s" % JSON_TYPE)
        try:
            req = json.loads(body.decode("utf-8"))
        except ValueError:
            return _error_body(400, "SerializationException", "request body is not JSON")
        if not isinstance(req, dict):
            return _error_body(400, "SerializationException", "request body is not an object")
        arn = req.get("stateMachineArn")
        if not isinstance(arn, str) or not arn:
            return _error_body(400, "MissingRequiredParameter",
                               "stateMachineArn is required")
        m = STATE_MACHINE.match(arn)
        if not m:
            return _error_body(400, "InvalidArn", "Invalid Arn: '%s'" % arn)
        if "input" in req:
            try:
                json.loads(req["input"])
            except (TypeError, ValueError):
                return _error_body(400, "InvalidExecutionInput",
                                   "Invalid State Machine Execution Input: not JSON")
        name = req.get("name") or "standin-%06d" % next(self.executions)
        partition, region, account, machine = m.groups()
        answer = {
            "executionArn": "arn:%s:states:%s:%s:execution:%s:%s"
                            % (partition, region, account, machine, name),
            "startDate": round(time.time(), 3),
        }
        return 200, json.dumps(answer, separators=(",", ":")).encode()


def _values(headers, name):
    return [v for k, v in headers if k.lower() == name]


def _error_body(status, code, message, message_key="message"):
    err = {"__type": ERROR_PREFIX + code}
    if message is not None:
        err[message_key] = message
    return status, json.dumps(err, separators=(",", ":")).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "sfn-standin"
    sys_version = ""

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.connection_id = next(self.server.service.connections)

    def do_POST(self):
        self.serve()

    def do_GET(self):
        self.serve()

    def do_PUT(self):
        self.serve()

    def serve(self):
        service = self.server.service
        arrived = time.monotonic()
        headers = list(self.headers.items())
        length = self.headers.get("Content-Length")
        body = self.rfile.read(int(length)) if length else b""
        rec = {
            "method": self.command, "path": self.path, "headers": headers,
            "body": body.decode("utf-8", "replace"),
            "body_b64": base64.b64encode(body).decode(),
            "time": arrived, "wall_time": time.time(), "connection": self.connection_id,
            "server_name": getattr(self.request, "sni_name", None),
            "signature_ok": True, "signature_problem": "",
        }
        try:
            service.check_signature(self.command, self.path, headers, body)
        except Rejection as r:
            rec.update(signature_ok=False, signature_problem="%s: %s" % (r.code, r.message),
                       answer="rejected")
            service.record(rec)
            self.answer(*_error_body(r.status, r.code, r.message))
            return
        step = service.next_scripted(body) or {}
        rec["answer"] = step or "normal"
        action = step.get("action", "answer")
        if "error" in step:
            status, payload = _error_body(step.get("status", 400), step["error"],
                                          step.get("message"), step.get("message_key", "message"))
        elif "body" in step or "body_hex" in step:
            status = step.get("status", 200)
            payload = (step["body"].encode("utf-8") if "body" in step
                       else bytes.fromhex(step["body_hex"]))
        elif step.get("status", 200) == 200:
            status, payload = (service.start_execution(headers, body)
                               if self.command == "POST" and self.path == "/"
                               else _error_body(404, "UnknownOperationException", None))
        else:
            status, payload = step["status"], b""
        if action in ("answer", "cut-reset", "cut-close", "cut-head"):
            rec["answer_status"] = status
            rec["answer_body"] = payload.decode("utf-8", "replace")
        service.record(rec)
        if step.get("delay"):
            time.sleep(float(step["delay"]))
        if action == "reset":
            self.reset()
            return
        if action == "close":
            self.close()
            return
        extra = [tuple(h) for h in step.get("headers", [])]
        if "stream" in step:
            self.stream(status, payload, step["stream"], extra, reason=step.get("reason"),
                        request_id=step.get("request_id", str(uuid.uuid4())),
                        content_type=step.get("content_type", JSON_TYPE))
            return
        cut = step.get("send_bytes") if action in ("cut-reset", "cut-close") else None
        head_cut = step.get("send_bytes", -1) if action == "cut-head" else None
        self.answer(status, payload, extra, reason=step.get("reason"),
                    request_id=step.get("request_id", str(uuid.uuid4())),
                    content_type=step.get("content_type", JSON_TYPE), cut=cut, head_cut=head_cut)
        if cut is not None or head_cut is not None:
            self.reset() if action == "cut-reset" else self.close()

    def answer(self, status, payload, extra=(), reason=None, request_id="", content_type=JSON_TYPE,
               cut=None, head_cut=None):
        try:
            self.send_response_only(status, reason)
            self.send_header("Date", self.date_time_string())
            if request_id is not None:
                self.send_header("x-amzn-RequestId", request_id or str(uuid.uuid4()))
            if content_type is not None:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(payload)))
            for k, v in extra:
                self.send_header(k, v)
            # Head and body in one write: one TLS record, one segment.
            self._headers_buffer.append(b"\r\n")
            head = b"".join(self._headers_buffer)
            self._headers_buffer = []
            if head_cut is not None:
                # Only the first bytes of the head (-1: its status line).
                end = head.index(b"\r\n") + 2 if head_cut < 0 else head_cut
                self.wfile.write(head[:end])
                self.wfile.flush()
                return
            self.wfile.write(head + (payload if cut is None else payload[:cut]))
            self.wfile.flush()
        except OSError:
            self.close_connection = True

    def stream(self, status, payload, piece_rule, extra, reason, request_id, content_type):
        """A chunked body: payload, then a piece repeated (see "stream" in the module's
        help), written until it is done or the client goes away."""
        if "zeros" in piece_rule:
            piece = bytes(piece_rule["zeros"])
        elif "hex" in piece_rule:
            piece = bytes.fromhex(piece_rule["hex"])
        else:
            piece = piece_rule.get("text", "x").encode("utf-8")
        zipped = piece_rule.get("gzip", False)
        if zipped:
            piece = gzip.compress(piece)
            payload = gzip.compress(payload) if payload else b""
        count = piece_rule.get("count")
        per = max(1, 65536 // len(piece))
        batch = piece * per
        try:
            self.send_response_only(status, reason)
            self.send_header("Date", self.date_time_string())
            if request_id is not None:
                self.send_header("x-amzn-RequestId", request_id)
            if content_type is not None:
                self.send_header("Content-Type", content_type)
            self.send_header("Transfer-Encoding", "chunked")
            if zipped:
                self.send_header("Content-Encoding", "gzip")
            for k, v in extra:
                self.send_header(k, v)
            self._headers_buffer.append(b"\r\n")
            head = b"".join(self._headers_buffer)
            self._headers_buffer = []
            if payload:
                head += b"%x\r\n%s\r\n" % (len(payload), payload)
            self.wfile.write(head)
            sent = 0
            while count is None or sent < count:
                n = per if count is None else min(per, count - sent)
                data = batch if n == per else piece * n
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                sent += n
            self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass
        self.close_connection = True

    def reset(self):
        """Drops the TCP connection with a reset: no TLS close, no FIN."""
        try:
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.close_connection = True
        socket.socket.close(self.connection)

    def close(self):
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class TLSServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, service, context):
        super().__init__(address, Handler)
        self.service = service
        self.context = context

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a silent client holds up
        # nobody else.
        try:
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            request.settimeout(60)
            tls = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            request.close()
            return
        tls.settimeout(None)
        try:
            Handler(tls, client_address, self)
        except OSError:
            pass

    def handle_error(self, request, client_address):
        pass


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, value, status=200):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        service = self.server.service
        with service.lock:
            if self.path == "/requests":
                return self.reply(service.records)
            if self.path == "/script":
                return self.reply({"left": sum(s.get("repeat", 1) for s in service.script)})
        self.reply({"error": "no such path"}, 404)

    def do_DELETE(self):
        service = self.server.service
        with service.lock:
            if self.path == "/requests":
                service.records.clear()
                return self.reply({})
            if self.path == "/script":
                service.script.clear()
                return self.reply({})
            if self.path == "/plans":
                service.plans.clear()
                service.attempts.clear()
                return self.reply({})
        self.reply({"error": "no such path"}, 404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        try:
            steps = json.loads(self.rfile.read(length))
            if self.path == "/plans":
                if not isinstance(steps, dict) or not all(
                        isinstance(p, list) and all(isinstance(s, dict) for s in p)
                        for p in steps.values()):
                    raise ValueError("POST /plans with an object of lists of objects")
                with self.server.service.lock:
                    self.server.service.plans.update(steps)
                return self.reply({})
            if self.path != "/script" or not isinstance(steps, list) \
                    or not all(isinstance(s, dict) for s in steps):
                raise ValueError("POST /script with a JSON list of objects")
        except ValueError as e:
            return self.reply({"error": str(e)}, 400)
        with self.server.service.lock:
            self.server.service.script.extend(steps)
        self.reply({})


class ControlServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, service):
        super().__init__(("127.0.0.1", 0), ControlHandler)
        self.service = service


def _note_server_name(sock, name, ctx):
    sock.sni_name = name


def parse_credentials(text):
    parts = text.split(":", 2)
    if len(parts) < 2 or not parts[0] or not parts[1]:
        raise argparse.ArgumentTypeError("expected AKID:SECRET[:TOKEN]")
    return parts[0], (parts[1], parts[2] if len(parts) == 3 and parts[2] else None)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--cert", required=True, help="PEM certificate chain of the endpoint")
    p.add_argument("--key", required=True, help="PEM private key of the endpoint")
    p.add_argument("--credentials", action="append", type=parse_credentials, required=True,
                   help="AKID:SECRET[:TOKEN] accepted for signing; may be repeated")
    p.add_argument("--region", default="eu-west-1")
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args(argv)

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)
    ctx.set_alpn_protocols(["http/1.1"])
    ctx.sni_callback = _note_server_name
    service = Service(dict(args.credentials), args.region)
    server = TLSServer(("127.0.0.1", args.port), service, ctx)
    control = ControlServer(service)
    for s in (server, control):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1])
    print("CONTROL %d" % control.server_address[1], flush=True)

    mode = os.fstat(0).st_mode
    if stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode) or os.isatty(0):
        while os.read(0, 4096):
            pass
    else:
        threading.Event().wait()
    os._exit(0)


if __name__ == "__main__":
    main()
