#!/usr/bin/python3
"""The Step Functions stand-in against real AWS clients (python3-botocore and Debian's
awscli) and its scripted faults, seen by a plain HTTPS client."""

import gzip
import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sfn_peers as peers  # noqa: E402

import botocore.session  # noqa: E402
from botocore.auth import SigV4Auth  # noqa: E402
from botocore.awsrequest import AWSRequest  # noqa: E402
from botocore.config import Config  # noqa: E402
from botocore.credentials import Credentials  # noqa: E402
from botocore.exceptions import ClientError  # noqa: E402

AWS_CLI = "/usr/bin/aws"
BODY = (b'{"input":"{\\"Comment\\":\\"hi\\",\\"Number\\":1,\\"WaitTime\\":5}",'
        b'"stateMachineArn":"arn:aws:states:eu-west-1:000000000000:stateMachine:Demo"}')


def setUpModule():
    global TMP, CA, CERT, KEY
    TMP = tempfile.TemporaryDirectory(prefix="sfn-standin-test-")
    CA, CERT, KEY = peers.make_certs(TMP.name, peers.host_for(peers.REGION))


def tearDownModule():
    TMP.cleanup()


def client_for(standin, secret=peers.SECRET_KEY, token=None):
    session = botocore.session.Session()
    return session.create_client(
        "stepfunctions", region_name=peers.REGION,
        endpoint_url="https://127.0.0.1:%d" % standin.port, verify=CA,
        aws_access_key_id=peers.ACCESS_KEY, aws_secret_access_key=secret,
        aws_session_token=token, config=Config(retries={"total_max_attempts": 1}))


def signed_headers(port, body=BODY, secret=peers.SECRET_KEY, token=None):
    """Headers of a StartExecution request signed by botocore for 127.0.0.1:port."""
    req = AWSRequest("POST", "https://127.0.0.1:%d/" % port, data=body, headers={
        "X-Amz-Target": "AWSStepFunctions.StartExecution",
        "Content-Type": "application/x-amz-json-1.0",
    })
    SigV4Auth(Credentials(peers.ACCESS_KEY, secret, token), "states", peers.REGION).add_auth(req)
    return dict(req.headers.items())


class RealClients(unittest.TestCase):
    def setUp(self):
        self.standin = peers.StandIn(CERT, KEY, [(peers.ACCESS_KEY, peers.SECRET_KEY, None),
                                                 ("AKIDTEMPORARY", "temp-secret", "tok")])
        self.addCleanup(self.standin.stop)

    def test_botocore_is_accepted_and_answered(self):
        out = client_for(self.standin).start_execution(
            stateMachineArn=peers.STATE_MACHINE, input='{"Comment":"hi"}', name="first")
        self.assertEqual(out["executionArn"],
                         "arn:aws:states:eu-west-1:000000000000:execution:Demo:first")
        self.assertLess(abs(out["startDate"].timestamp() - time.time()), 60)
        (rec,) = self.standin.requests()
        self.assertTrue(rec["signature_ok"], rec["signature_problem"])
        self.assertEqual((rec["method"], rec["path"]), ("POST", "/"))
        self.assertEqual(json.loads(rec["body"])["name"], "first")
        self.assertEqual(rec["server_name"], None)  # an IP address carries no server name

    def test_temporary_credentials_need_their_token(self):
        session = botocore.session.Session()
        ok = session.create_client(
            "stepfunctions", region_name=peers.REGION, verify=CA,
            endpoint_url="https://127.0.0.1:%d" % self.standin.port,
            aws_access_key_id="AKIDTEMPORARY", aws_secret_access_key="temp-secret",
            aws_session_token="tok", config=Config(retries={"total_max_attempts": 1}))
        self.assertIn("executionArn", ok.start_execution(stateMachineArn=peers.STATE_MACHINE))
        bad = session.create_client(
            "stepfunctions", region_name=peers.REGION, verify=CA,
            endpoint_url="https://127.0.0.1:%d" % self.standin.port,
            aws_access_key_id="AKIDTEMPORARY", aws_secret_access_key="temp-secret",
            config=Config(retries={"total_max_attempts": 1}))
        with self.assertRaises(ClientError) as e:
            bad.start_execution(stateMachineArn=peers.STATE_MACHINE)
        self.assertEqual(e.exception.response["Error"]["Code"], "UnrecognizedClientException")

    def test_wrong_secret_is_refused(self):
        self.standin.script({"status": 500})  # not used: refusals come first
        with self.assertRaises(ClientError) as e:
            client_for(self.standin, secret="not-the-secret").start_execution(
                stateMachineArn=peers.STATE_MACHINE)
        err = e.exception.response
        self.assertEqual((err["Error"]["Code"], err["ResponseMetadata"]["HTTPStatusCode"]),
                         ("InvalidSignatureException", 403))
        (rec,) = self.standin.requests()
        self.assertFalse(rec["signature_ok"])
        self.assertEqual(self.standin.left(), 1)

    def test_service_checks_of_the_body(self):
        c = client_for(self.standin)
        for arn, inp, code in [("arn:aws:states:eu-west-1:1:stateMachine:x", "{}", "InvalidArn"),
                               (peers.STATE_MACHINE, "not json", "InvalidExecutionInput")]:
            with self.subTest(code), self.assertRaises(ClientError) as e:
                c.start_execution(stateMachineArn=arn, input=inp)
            self.assertEqual(e.exception.response["Error"]["Code"], code)

    @unittest.skipUnless(os.access(AWS_CLI, os.X_OK), "Debian's awscli is not installed")
    def test_awscli_is_accepted_and_answered(self):
        env = {"PATH": "/usr/bin:/bin", "HOME": TMP.name, "AWS_CONFIG_FILE": "/dev/null",
               "AWS_SHARED_CREDENTIALS_FILE": "/dev/null",
               "AWS_ACCESS_KEY_ID": peers.ACCESS_KEY, "AWS_SECRET_ACCESS_KEY": peers.SECRET_KEY,
               "AWS_DEFAULT_REGION": peers.REGION, "AWS_EC2_METADATA_DISABLED": "true",
               "AWS_PAGER": ""}
        p = subprocess.run([AWS_CLI, "stepfunctions", "start-execution",
                            "--endpoint-url", "https://127.0.0.1:%d" % self.standin.port,
                            "--ca-bundle", CA, "--state-machine-arn", peers.STATE_MACHINE,
                            "--input", '{"Comment":"from awscli"}', "--output", "json"],
                           env=env, capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        out = json.loads(p.stdout)
        self.assertRegex(out["executionArn"],
                         r"^arn:aws:states:eu-west-1:000000000000:execution:Demo:standin-\d+$")
        self.assertIn("startDate", out)
        recs = self.standin.requests()
        self.assertEqual(len(recs), 1)
        self.assertTrue(recs[0]["signature_ok"], recs[0]["signature_problem"])
        self.assertEqual(json.loads(recs[0]["body"])["input"], '{"Comment":"from awscli"}')


class ThroughTheProxy(unittest.TestCase):
    """As the function reaches it: the real host name, CONNECT through the proxy (with and
    without Basic authentication), the run's own CA."""

    def test_botocore_through_the_proxy(self):
        for user in (None, "proxy-user"):
            with self.subTest(user=user), peers.World(proxy_user=user,
                                                      proxy_password="proxy-pass") as w:
                session = botocore.session.Session()
                c = session.create_client(
                    "stepfunctions", region_name=peers.REGION, verify=w.ca,
                    aws_access_key_id=peers.ACCESS_KEY, aws_secret_access_key=peers.SECRET_KEY,
                    config=Config(proxies={"https": w.proxy.url()},
                                  retries={"total_max_attempts": 1}))
                out = c.start_execution(stateMachineArn=peers.STATE_MACHINE, input="{}")
                self.assertTrue(out["executionArn"].startswith(
                    "arn:aws:states:eu-west-1:000000000000:execution:Demo:"))
                (rec,) = w.standin.requests()
                self.assertTrue(rec["signature_ok"], rec["signature_problem"])
                self.assertEqual(rec["server_name"], w.host)
                self.assertEqual([(c["target"], c["answer"]) for c in w.proxy.connects],
                                 [(w.host + ":443", 200)])

    def test_other_targets_are_not_tunnelled(self):
        with peers.World() as w, socket.create_connection(("127.0.0.1", w.proxy.port)) as s:
            s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n")
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 502 "))


class ScriptedAnswers(unittest.TestCase):
    """Each scripted answer as a plain HTTPS client sees it, on one kept-alive connection
    where the answer allows."""

    @classmethod
    def setUpClass(cls):
        cls.standin = peers.StandIn(CERT, KEY, [(peers.ACCESS_KEY, peers.SECRET_KEY, None)])

    @classmethod
    def tearDownClass(cls):
        cls.standin.stop()

    def setUp(self):
        self.standin.clear()

    def connection(self):
        ctx = ssl.create_default_context(cafile=CA)
        ctx.check_hostname = False
        conn = http.client.HTTPSConnection("127.0.0.1", self.standin.port, context=ctx,
                                           timeout=30)
        self.addCleanup(conn.close)
        return conn

    def post(self, conn):
        conn.request("POST", "/", body=BODY, headers=signed_headers(self.standin.port))
        r = conn.getresponse()
        return r, r.read()

    def test_answers(self):
        # (scripted answer, status, body test, headers expected)
        cases = [
            ({}, 200, lambda b: json.loads(b)["executionArn"].endswith(":execution:Demo:"
                                                                       + "standin-000001"), {}),
            ({"status": 500}, 500, lambda b: b == b"", {}),
            ({"status": 400, "error": "ThrottlingException", "message": "Rate exceeded"}, 400,
             lambda b: json.loads(b) == {"__type": peers_prefix() + "ThrottlingException",
                                         "message": "Rate exceeded"}, {}),
            ({"error": "StateMachineDoesNotExist", "message": "gone", "message_key": "Message"},
             400, lambda b: json.loads(b)["Message"] == "gone", {}),
            ({"status": 503, "headers": [["Retry-After", "2"]]}, 503, lambda b: b == b"",
             {"Retry-After": "2"}),
            ({"status": 403, "body": "<html><body>Forbidden</body></html>",
              "content_type": "text/html"}, 403, lambda b: b.startswith(b"<html>"),
             {"Content-Type": "text/html"}),
            ({"body": '{"executionArn":'}, 200, lambda b: b == b'{"executionArn":', {}),
            ({"body_hex": "ff00fe"}, 200, lambda b: b == b"\xff\x00\xfe", {}),
            ({"status": 307, "headers": [["Location", "/elsewhere"]]}, 307, lambda b: b == b"",
             {"Location": "/elsewhere"}),
            ({"status": 301}, 301, lambda b: b == b"", {}),
            ({"status": 400, "request_id": None}, 400, lambda b: b == b"",
             {"x-amzn-RequestId": None}),
            ({"request_id": "req-fixed"}, 200, lambda b: b"executionArn" in b,
             {"x-amzn-RequestId": "req-fixed"}),
        ]
        self.standin.script(*[c[0] for c in cases])
        conn = self.connection()
        for step, status, body_ok, headers in cases:
            with self.subTest(step):
                r, body = self.post(conn)
                self.assertEqual(r.status, status)
                self.assertTrue(body_ok(body), body)
                for k, v in headers.items():
                    self.assertEqual(r.getheader(k), v)
        recs = self.standin.requests()
        self.assertEqual(len(recs), len(cases))
        self.assertEqual({r["connection"] for r in recs}, {recs[0]["connection"]})
        self.assertTrue(all(r["signature_ok"] for r in recs))

    def test_repeat_delay_and_broken_connections(self):
        self.standin.script({"status": 502, "repeat": 2}, {"delay": 0.3},
                            {"action": "reset"}, {"action": "close"},
                            {"action": "cut-reset", "send_bytes": 5},
                            {"action": "cut-close", "send_bytes": 5},
                            {"action": "cut-head"}, {"action": "cut-head", "send_bytes": 40})
        conn = self.connection()
        self.assertEqual([self.post(conn)[0].status for _ in range(2)], [502, 502])
        start = time.monotonic()
        self.assertEqual(self.post(conn)[0].status, 200)
        self.assertGreaterEqual(time.monotonic() - start, 0.3)
        with self.assertRaises(ConnectionResetError):
            self.post(self.connection())
        with self.assertRaises(http.client.RemoteDisconnected):
            self.post(self.connection())
        # A reset may discard the part of the body not yet read, so that the client sees
        # the end of the stream instead.
        for broken in ((ConnectionResetError, http.client.IncompleteRead),
                       http.client.IncompleteRead):
            with self.subTest(broken), self.assertRaises(broken):
                self.post(self.connection())
        # Cut inside the head: the bytes on the wire, then the end of the stream.
        for length in (len(b"HTTP/1.1 200 OK\r\n"), 40):
            with self.subTest(cut_head=length):
                conn = self.connection()
                conn.connect()
                request = ("POST / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % self.standin.port
                           + "".join("%s: %s\r\n" % kv
                                     for kv in signed_headers(self.standin.port).items())
                           + "Content-Length: %d\r\n\r\n" % len(BODY)).encode() + BODY
                conn.sock.sendall(request)
                data = b""
                while True:
                    chunk = conn.sock.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                self.assertEqual(len(data), length, data)
                self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n"), data)
        self.assertEqual(self.standin.left(), 0)

    def test_streamed_bodies(self):
        self.standin.script({"body": '{"a":1}', "stream": {"text": " x", "count": 3}},
                            {"body": "", "stream": {"zeros": 1 << 20, "count": 4, "gzip": True}},
                            {"body": "", "stream": {"hex": "00ff"}})
        conn = self.connection()
        r, body = self.post(conn)
        self.assertEqual((r.status, r.getheader("Transfer-Encoding")), (200, "chunked"))
        self.assertEqual(body, b'{"a":1} x x x')
        r, body = self.post(self.connection())
        self.assertEqual(r.getheader("Content-Encoding"), "gzip")
        self.assertLess(len(body), 10000)
        self.assertEqual(gzip.decompress(body), bytes(4 << 20))
        conn = self.connection()
        conn.request("POST", "/", body=BODY, headers=signed_headers(self.standin.port))
        r = conn.getresponse()
        self.assertEqual(r.read(1 << 20), b"\x00\xff" * (1 << 19))  # and it goes on
        r.close()
        conn.close()

    def test_plans_answer_by_body_and_attempt(self):
        def body(tag, plan):
            return BODY.replace(b"\\\"hi\\\"", b"\\\"%s plan=%s\\\"" % (tag, plan))

        self.standin.plans({"flaky": [{"status": 500}, {"status": 503}],
                            "gone": [{"error": "StateMachineDoesNotExist"}]})
        self.standin.script({"status": 502})  # the queue serves requests without a plan
        conn = self.connection()
        sends = [(body(b"a", b"flaky"), 500), (body(b"b", b"flaky"), 500),
                 (body(b"a", b"flaky"), 503), (BODY, 502), (body(b"a", b"flaky"), 200),
                 (body(b"c", b"gone"), 400), (body(b"d", b"unknown"), 200),
                 (body(b"c", b"gone"), 200)]
        for data, status in sends:
            with self.subTest(data=data):
                conn.request("POST", "/", body=data,
                             headers=signed_headers(self.standin.port, data))
                r = conn.getresponse()
                r.read()
                self.assertEqual(r.status, status)
        self.standin.clear_plans()
        data = body(b"b", b"flaky")
        conn.request("POST", "/", body=data, headers=signed_headers(self.standin.port, data))
        self.assertEqual(conn.getresponse().status, 200)

    def test_unsigned_and_badly_signed_requests(self):
        good = signed_headers(self.standin.port)
        cases = [
            ("no authorization", {k: v for k, v in good.items() if k != "Authorization"},
             BODY, "MissingAuthenticationTokenException"),
            ("body changed", good, BODY + b" ", "InvalidSignatureException"),
            ("unknown key", dict(good, Authorization=good["Authorization"].replace(
                peers.ACCESS_KEY, "AKIDUNKNOWN")), BODY, "UnrecognizedClientException"),
            ("old signing time", signed_headers_at(self.standin.port, "20200101T000000Z"),
             BODY, "InvalidSignatureException"),
            ("unsigned amz header", dict(good, **{"X-Amz-Extra": "1"}), BODY,
             "InvalidSignatureException"),
        ]
        conn = self.connection()
        for name, headers, body, code in cases:
            with self.subTest(name):
                conn.request("POST", "/", body=body, headers=headers)
                r = conn.getresponse()
                answer = json.loads(r.read())
                self.assertEqual((r.status, answer["__type"].split("#")[-1]), (403, code))
        self.assertFalse(any(r["signature_ok"] for r in self.standin.requests()))


def peers_prefix():
    return "com.amazonaws.swf.service.v2.model#"


def signed_headers_at(port, amz_date):
    req = AWSRequest("POST", "https://127.0.0.1:%d/" % port, data=BODY, headers={
        "X-Amz-Target": "AWSStepFunctions.StartExecution",
        "Content-Type": "application/x-amz-json-1.0", "X-Amz-Date": amz_date})
    req.context["timestamp"] = amz_date
    auth = SigV4Auth(Credentials(peers.ACCESS_KEY, peers.SECRET_KEY), "states", peers.REGION)
    canonical = auth.canonical_request(req)
    sig = auth.signature(auth.string_to_sign(req, canonical), req)
    req.headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, " \
        "Signature=%s" % (peers.ACCESS_KEY, auth.credential_scope(req),
                          auth.signed_headers(auth.headers_to_sign(req)), sig)
    return dict(req.headers.items())


if __name__ == "__main__":
    unittest.main()
