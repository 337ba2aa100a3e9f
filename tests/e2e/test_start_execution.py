"""StartExecution through the built function, the CONNECT proxy and the Step Functions
stand-in: answers, error texts, retries and their pauses, deadlines, and what goes out.

The function runs as it does in Lambda, with its real endpoint host; HTTPS_PROXY leads
CONNECT for that host to the stand-in, whose certificate comes from a CA made for the run
and given in AWS_CA_BUNDLE. The stand-in checks every signature with botocore.

Pauses are measured between the arrivals of requests at the stand-in, with generous upper
bounds: only the lower bounds are exact.
"""

import calendar
import json
import time
import unittest

import harness
from harness import Function, rpc

import sfn_peers as peers

HOST = peers.host_for(peers.REGION)
URL = "https://%s/" % HOST
STARTED = "Started State Machine execution | ARN: "
CANCELED = "RequestCanceled: request context canceled\ncaused by: context deadline exceeded"
SEND_FAILED = "RequestError: send request failed\ncaused by: Post %s: " % URL
NOT_BUILT = "the HTTPS transport is not available in this build"
SLACK = 0.75  # seconds allowed beyond a pause's upper bound for everything else

# The worked example: this event and the Demo state machine give a body of 136 bytes.
EVENT = b'{"Comment":"hi","Number":1,"WaitTime":5}'
BODY = (b'{"input":"{\\"Comment\\":\\"hi\\",\\"Number\\":1,\\"WaitTime\\":5}",'
        b'"stateMachineArn":"arn:aws:states:eu-west-1:000000000000:stateMachine:Demo"}')
SIGNED = "content-length;content-type;host;x-amz-date;x-amz-target"
SIGNED_WITH_TOKEN = "content-length;content-type;host;x-amz-date;x-amz-security-token;x-amz-target"

ORDINARY = [(0.030, 0.060), (0.060, 0.120), (0.120, 0.240)]
THROTTLING = [(0.5, 1.0), (1.0, 2.0), (2.0, 4.0)]


def setUpModule():
    harness.require_serving_binary()
    # A build whose transport is not linked in yet answers every call with NOT_BUILT;
    # only that state skips these tests, even where the end-to-end tests are required.
    with peers.World() as world, Function(world.env()) as fn:
        err = fn.connect().invoke(payload=EVENT).body["Error"]
        if err and NOT_BUILT in err["Message"]:
            raise unittest.SkipTest("the function answers: %s" % err["Message"])


def header(rec, name):
    values = [v for k, v in rec["headers"] if k.lower() == name.lower()]
    return values[0] if len(values) == 1 else values or None


def signed_list(rec):
    return header(rec, "Authorization").split("SignedHeaders=")[1].split(",")[0]


def gaps(recs):
    return [b["time"] - a["time"] for a, b in zip(recs, recs[1:])]


class StartExecution(unittest.TestCase):
    world_options = {}

    @classmethod
    def setUpClass(cls):
        cls.world = peers.World(**cls.world_options)

    @classmethod
    def tearDownClass(cls):
        cls.world.stop()

    def setUp(self):
        self.world.standin.clear()

    def function(self, **env):
        fn = Function(dict(self.world.env(), **env))
        self.addCleanup(fn.stop)
        return fn

    def invoke(self, fn, deadline_s=30, payload=EVENT):
        start = time.monotonic()
        reply = fn.connect(timeout=60).invoke(payload=payload,
                                              deadline=rpc.deadline_after(deadline_s))
        return reply, time.monotonic() - start

    def failed(self, fn, **kw):
        reply, took = self.invoke(fn, **kw)
        err = harness.error_record(reply)
        return err["Message"], err["Type"], took

    def requests(self, n=None):
        recs = self.world.standin.requests()
        for r in recs:
            self.assertTrue(r["signature_ok"], r["signature_problem"])
        if n is not None:
            self.assertEqual(len(recs), n, [r["answer"] for r in recs])
        return recs

    def assertPauses(self, recs, ranges):
        for i, (gap, (low, high)) in enumerate(zip(gaps(recs), ranges)):
            with self.subTest(pause=i + 1):
                self.assertGreaterEqual(gap, low - 0.005)
                self.assertLess(gap, high + SLACK)

    def assertSameBodyFreshSignature(self, recs):
        """Every attempt: the same body bytes, signed at its own time."""
        self.assertEqual({r["body_b64"] for r in recs}, {recs[0]["body_b64"]})
        for r in recs:
            when = calendar.timegm(time.strptime(header(r, "X-Amz-Date"), "%Y%m%dT%H%M%SZ"))
            self.assertLessEqual(when, r["wall_time"] + 1)
            self.assertGreater(when, r["wall_time"] - 2)


class Success(StartExecution):
    def test_started_execution(self):
        fn = self.function()
        reply, _ = self.invoke(fn)
        self.assertEqual(reply.error, "")
        self.assertIsNone(reply.body["Error"])
        answer = json.loads(reply.body["Payload"])
        self.assertEqual(answer, {"statusCode": 200, "headers": None, "body": EVENT.decode()})
        (rec,) = self.requests(1)
        arn = json.loads(rec["answer_body"])["executionArn"]
        self.assertRegex(arn, r"^arn:aws:states:eu-west-1:000000000000:execution:Demo:standin-")
        lines = fn.stderr().splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0], "^" + harness.DATE + "Processing " + harness.FUNCTION_NAME + "$")
        self.assertRegex(lines[1], "^" + harness.DATE)
        self.assertTrue(lines[1].endswith(" " + STARTED + arn), lines[1])
        self.assertEqual(fn.stdout(), "")

        self.assertEqual((rec["method"], rec["path"], rec["server_name"]), ("POST", "/", HOST))
        self.assertEqual(rec["body"].encode(), BODY)
        for name, value in [("Host", HOST), ("Content-Length", "136"),
                            ("X-Amz-Target", "AWSStepFunctions.StartExecution"),
                            ("Content-Type", "application/x-amz-json-1.0"),
                            ("X-Amz-Security-Token", None), ("X-Amz-Content-Sha256", None)]:
            self.assertEqual(header(rec, name), value, name)
        self.assertEqual(signed_list(rec), SIGNED)
        self.assertTrue(header(rec, "Authorization").startswith(
            "AWS4-HMAC-SHA256 Credential=%s/%s/eu-west-1/states/aws4_request, "
            % (peers.ACCESS_KEY, header(rec, "X-Amz-Date")[:8])))
        self.assertIsInstance(header(rec, "User-Agent"), str)

    def test_keeps_the_connection_for_the_next_invocation(self):
        fn = self.function()
        for _ in range(3):
            reply, _ = self.invoke(fn)
            self.assertIsNone(reply.body["Error"])
        recs = self.requests(3)
        self.assertEqual(len({r["connection"] for r in recs}), 1)
        self.assertEqual(fn.stderr().count(STARTED), 3)

    def test_success_after_a_500(self):
        self.world.standin.script({"status": 500})
        reply, _ = self.invoke(self.function())
        self.assertIsNone(reply.body["Error"])
        recs = self.requests(2)
        self.assertPauses(recs, ORDINARY)
        self.assertSameBodyFreshSignature(recs)

    def test_empty_state_machine_arn_sends_nothing(self):
        message, type_name, _ = self.failed(self.function(STATE_MACHINE_ARN=""))
        self.assertEqual((message, type_name), harness.MISSING_ARN)
        self.requests(0)


class TemporaryCredentials(StartExecution):
    world_options = {"session_token": peers.SESSION_TOKEN}

    def test_session_token_is_sent_and_signed(self):
        reply, _ = self.invoke(self.function())
        self.assertIsNone(reply.body["Error"])
        (rec,) = self.requests(1)
        self.assertEqual(header(rec, "X-Amz-Security-Token"), peers.SESSION_TOKEN)
        self.assertEqual(signed_list(rec), SIGNED_WITH_TOKEN)


class ProxyWithBasicAuth(StartExecution):
    world_options = {"proxy_user": "sfn-user", "proxy_password": "proxy-pass"}

    def test_started_through_an_authenticating_proxy(self):
        reply, _ = self.invoke(self.function())
        self.assertIsNone(reply.body["Error"])
        self.requests(1)
        connects = self.world.proxy.connects
        self.assertEqual([(c["target"], c["authorized"], c["answer"]) for c in connects],
                         [(HOST + ":443", True, 200)])


class ErrorAnswers(StartExecution):
    def test_not_retried(self):
        arn = peers.STATE_MACHINE
        # (scripted answer, message, type)
        cases = [
            ({"error": "StateMachineDoesNotExist", "message_key": "Message",
              "message": "State Machine Does Not Exist: '%s'" % arn},
             "StateMachineDoesNotExist: State Machine Does Not Exist: '%s'" % arn,
             "StateMachineDoesNotExist"),
            ({"error": "InvalidExecutionInput"}, "InvalidExecutionInput: ",
             "InvalidExecutionInput"),
            ({"error": "AccessDeniedException", "message": "not allowed",
              "request_id": "req-denied"},
             "AccessDeniedException: not allowed\n\tstatus code: 400, request id: req-denied",
             "RequestFailure"),
            ({"status": 400, "request_id": "req-empty"},
             "SerializationError: failed to unmarshal response error\n"
             "\tstatus code: 400, request id: req-empty\n"
             "caused by: UnmarshalError: error message missing", "RequestFailure"),
            # A modelled error's message is the key "message" when the body has it
            # (null: no message), else a key equal to it but for case.
            ({"status": 400, "body": '{"__type":"InvalidArn","message":"a","Message":"b"}'},
             "InvalidArn: a", "InvalidArn"),
            ({"status": 400, "body": '{"__type":"InvalidArn","message":null,"MESSAGE":"b"}'},
             "InvalidArn: ", "InvalidArn"),
            ({"status": 400, "body": '{"__type":"x#InvalidArn","MESSAGE":"b"}'},
             "InvalidArn: b", "InvalidArn"),
        ]
        fn = self.function()
        for step, message, type_name in cases:
            with self.subTest(step):
                self.world.standin.clear()
                self.world.standin.script(step)
                self.assertEqual(self.failed(fn)[:2], (message, type_name))
                self.requests(1)
                self.assertEqual(self.world.standin.left(), 0)

    def test_500_retried_three_times(self):
        self.world.standin.script({"status": 500, "repeat": 3},
                                  {"status": 500, "request_id": "req-last"})
        message, type_name, _ = self.failed(self.function())
        self.assertEqual((message, type_name), (
            "SerializationError: failed to unmarshal response error\n"
            "\tstatus code: 500, request id: req-last\n"
            "caused by: UnmarshalError: error message missing", "RequestFailure"))
        recs = self.requests(4)
        self.assertPauses(recs, ORDINARY)
        self.assertSameBodyFreshSignature(recs)

    def test_throttling_retried_three_times_with_throttling_pauses(self):
        self.world.standin.script({"error": "ThrottlingException", "message": "Rate exceeded",
                                   "request_id": "req-throttled", "repeat": 4})
        message, type_name, _ = self.failed(self.function())
        self.assertEqual((message, type_name), (
            "ThrottlingException: Rate exceeded\n\tstatus code: 400, request id: req-throttled",
            "RequestFailure"))
        recs = self.requests(4)
        self.assertPauses(recs, THROTTLING)
        self.assertSameBodyFreshSignature(recs)
        # At least a second apart: each of these attempts was signed anew.
        for a, b in zip(recs[1:], recs[2:]):
            self.assertNotEqual(header(a, "X-Amz-Date"), header(b, "X-Amz-Date"))
            self.assertNotEqual(header(a, "Authorization"), header(b, "Authorization"))

    def test_retry_after(self):
        # (status, Retry-After, range of the one pause)
        cases = [(503, "1", (1.5, 2.0)), (500, "5", ORDINARY[0]), (429, "-1", (0.0, 0.0))]
        fn = self.function()
        for status, after, pause in cases:
            with self.subTest(status=status, retry_after=after):
                self.world.standin.clear()
                self.world.standin.script({"status": status, "headers": [["Retry-After", after]]})
                reply, _ = self.invoke(fn)
                self.assertIsNone(reply.body["Error"])
                self.assertPauses(self.requests(2), [pause])

    def test_expired_token_signs_again_with_credentials_fetched_anew(self):
        self.world.standin.script({"error": "ExpiredTokenException",
                                   "message": "The security token included in the request is "
                                              "expired"})
        reply, _ = self.invoke(self.function())
        self.assertIsNone(reply.body["Error"])
        recs = self.requests(2)
        self.assertPauses(recs, ORDINARY)
        self.assertSameBodyFreshSignature(recs)


class BrokenExchanges(StartExecution):
    def test_reset_before_the_answer_is_not_retried(self):
        self.world.standin.script({"action": "reset"})
        message, type_name, _ = self.failed(self.function())
        self.assertTrue(message.startswith(SEND_FAILED), message)
        self.assertIn("connection reset", message)
        self.assertEqual(type_name, "AWSError")
        self.requests(1)

    def test_close_before_the_answer_is_retried(self):
        self.world.standin.script({"action": "close", "repeat": 4})
        message, type_name, _ = self.failed(self.function())
        self.assertTrue(message.startswith(SEND_FAILED), message)
        self.assertEqual(type_name, "AWSError")
        recs = self.requests(4)
        self.assertPauses(recs, ORDINARY)
        self.assertSameBodyFreshSignature(recs)

    def test_answer_cut_inside_its_headers_is_retried(self):
        """A connection that closes inside the answer's header block has given no answer:
        the attempt failed and is made again, like one closed before any answer."""
        for cut in ({}, {"send_bytes": 60}):
            with self.subTest(cut):
                self.world.standin.clear()
                self.world.standin.script(dict(cut, action="cut-head", repeat=4))
                message, type_name, _ = self.failed(self.function())
                self.assertEqual(message, SEND_FAILED + "unexpected EOF")
                self.assertEqual(type_name, "AWSError")
                recs = self.requests(4)
                self.assertPauses(recs, ORDINARY)
                self.assertSameBodyFreshSignature(recs)

        self.world.standin.clear()
        self.world.standin.script({"action": "cut-head"})
        reply, _ = self.invoke(self.function())
        self.assertIsNone(reply.body["Error"], reply.body)
        self.requests(2)

    def test_bad_success_bodies_are_retried(self):
        for body in ('{"executionArn":', '{"startDate":"yesterday"}', "<html></html>"):
            with self.subTest(body):
                self.world.standin.clear()
                self.world.standin.script({"body": body, "repeat": 4})
                message, type_name, _ = self.failed(self.function())
                self.assertTrue(message.startswith(
                    "SerializationError: failed decoding JSON RPC response\n"
                    "\tstatus code: 200, request id: "), message)
                self.assertEqual(type_name, "RequestFailure")
                self.requests(4)

    def test_form_feed_and_vertical_tab_are_no_whitespace(self):
        """Bodies of such bytes alone are malformed JSON: decoding failures, retried."""
        cases = [
            (200, "\f", "SerializationError: failed decoding JSON RPC response\n"
                        "\tstatus code: 200, request id: rid-ff\n"
                        "caused by: invalid character '\\f' looking for beginning of value"),
            (200, " \v", "SerializationError: failed decoding JSON RPC response\n"
                         "\tstatus code: 200, request id: rid-ff\n"
                         "caused by: invalid character '\\v' looking for beginning of value"),
            (400, "\f", "SerializationError: failed to unmarshal response error\n"
                        "\tstatus code: 400, request id: rid-ff\n"
                        "caused by: UnmarshalError: failed decoding error message\n"
                        "\t00000000  0c "),
        ]
        fn = self.function()
        for status, body, message in cases:
            with self.subTest(status=status, body=body):
                self.world.standin.clear()
                self.world.standin.script({"status": status, "body": body,
                                           "request_id": "rid-ff", "repeat": 4})
                got, type_name, _ = self.failed(fn)
                self.assertTrue(got.startswith(message), got)
                self.assertTrue(got.endswith(
                    "caused by: invalid character '%s' looking for beginning of value"
                    % {"\f": "\\f", "\v": "\\v"}[body.strip(" ")]), got)
                self.assertEqual(type_name, "RequestFailure")
                self.requests(4)
        self.assertNotIn(STARTED, fn.stderr())

    def test_deadline_ends_the_call_at_once(self):
        # (scripted answer, where the deadline passes)
        cases = [({"delay": 10}, "exchange"),
                 ({"status": 503, "headers": [["Retry-After", "20"]]}, "pause")]
        for step, where in cases:
            with self.subTest(where):
                self.world.standin.clear()
                self.world.standin.script(step)
                message, type_name, took = self.failed(self.function(), deadline_s=1.5)
                self.assertEqual((message, type_name), (CANCELED, "AWSError"))
                self.assertGreaterEqual(took, 1.4)
                self.assertLess(took, 1.5 + 2 * SLACK)
                self.requests(1)


class Secrets(StartExecution):
    world_options = {"session_token": peers.SESSION_TOKEN, "proxy_user": "sfn-user",
                     "proxy_password": "proxy-secret-pass"}

    def test_no_secret_in_any_output(self):
        """A run full of failures: neither the secret key, the session token nor any
        Authorization value shows anywhere the function writes or answers."""
        fn = self.function()
        replies = []
        steps = [
            [{"status": 500, "body": "<html>oops</html>", "repeat": 4}],
            [{"error": "ExpiredTokenException", "message": "expired"}, {"action": "close"},
             {"action": "reset"}],
            [{"error": "InvalidSignatureException", "message": "signature"}],
            [{"body": '{"executionArn":5}', "repeat": 4}],
            [{"status": 301}],
            [{"status": 307, "headers": [["Location", URL + "elsewhere"]]}],
            [{"delay": 5}],
        ]
        for script in steps:
            self.world.standin.script(*script)
            reply, _ = self.invoke(fn, deadline_s=2)
            replies.append(repr(reply.body) + repr(reply.error))
            self.world.standin.clear()
        self.world.standin.script({"status": 500, "repeat": 4})
        bad = self.function(AWS_SECRET_ACCESS_KEY="wrong/secret/value+00")
        replies.append(repr(self.invoke(bad)[0].body))
        closed = self.function(HTTPS_PROXY="http://sfn-user:proxy-secret-pass@127.0.0.1:1")
        replies.append(repr(self.invoke(closed)[0].body))
        recs = self.world.standin.requests()
        self.assertGreater(len(recs), 0)
        secrets = {peers.SECRET_KEY, peers.SESSION_TOKEN, "wrong/secret/value+00",
                   "proxy-secret-pass"}
        for r in recs:
            auth = header(r, "Authorization")
            secrets |= {auth, auth.split("Signature=")[1]}
        outputs = {"stderr": fn.stderr() + bad.stderr() + closed.stderr(),
                   "stdout": fn.stdout() + bad.stdout() + closed.stdout(),
                   "answers": "\n".join(replies)}
        for where, text in outputs.items():
            for secret in secrets:
                self.assertNotIn(secret, text, where)


if __name__ == "__main__":
    unittest.main()
