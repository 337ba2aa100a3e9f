"""Invocations of the built function: payloads, client contexts, deadlines, errors, faults.

Nothing here reaches AWS: without STATE_MACHINE_ARN the client's parameter check fails
before anything is sent, and where a request would go out, HTTPS_PROXY points at a closed
local port (harness.base_env).
"""

import os
import re
import socket
import unittest

import harness
from harness import Function, rpc

SYNTAX = "SyntaxError"
MISMATCH = "UnmarshalTypeError"


def setUpModule():
    harness.require_serving_binary()


class Invocations(unittest.TestCase):
    # (name, payload, client context, deadline, (message or pattern, type), handler called)
    CASES = [
        ("event", harness.EVENT, b"", None, harness.MISSING_ARN, True),
        ("null payload", b"null", b"", None, harness.MISSING_ARN, True),
        ("keys in any case", b'{"comment":"a","NUMBER":3,"waittime":4,"x":[{}]}', b"", None,
         harness.MISSING_ARN, True),
        ("empty payload", b"", b"", None, ("unexpected end of JSON input", SYNTAX), False),
        ("blank payload", b" \t\r\n", b"", None, ("unexpected end of JSON input", SYNTAX), False),
        ("text after the value", b'{"Comment":"a"} x', b"", None,
         ("invalid character 'x' after top-level value", SYNTAX), False),
        ("byte-order mark", b"\xef\xbb\xbf{}", b"", None,
         ("invalid character '\u00ef' looking for beginning of value", SYNTAX), False),
        ("number as text", b'{"Number":"1"}', b"", None,
         (re.compile(r"\bstring\b.*\bEvent\.Number\b"), MISMATCH), False),
        ("top-level array", b"[1]", b"", None, (re.compile(r"\barray\b.*\bEvent\b"), MISMATCH),
         False),
        ("number not an integer", b'{"WaitTime":1.0}', b"", None,
         (re.compile(r"\bnumber 1\.0\b"), MISMATCH), False),
        ("client context not JSON", harness.EVENT, b"not json", None,
         ("invalid character 'o' in literal null (expecting 'u')", SYNTAX), False),
        ("client context null", harness.EVENT, b"null", None, harness.MISSING_ARN, True),
        ("client context, lower-case client", harness.EVENT,
         b'{"client":{"installation_id":"i","app_title":"t","app_version_code":"1",'
         b'"app_package_name":"p"},"env":{"a":"b"},"custom":{"c":"d"}}', None,
         harness.MISSING_ARN, True),
        ("client context of the wrong kind", harness.EVENT, b'{"Client":{"app_title":5}}', None,
         (re.compile(r"\bnumber\b"), MISMATCH), False),
        ("deadline long past", harness.EVENT, b"", {"Seconds": 0, "Nanos": 0},
         harness.MISSING_ARN, True),
        ("deadline with nanos to carry", harness.EVENT, b"", {"Seconds": 100, "Nanos": -1},
         harness.MISSING_ARN, True),
    ]

    def test_answers(self):
        with Function() as fn:
            client = fn.connect()
            called = 0
            for name, payload, context, deadline, (message, type_name), handler in self.CASES:
                with self.subTest(name):
                    reply = client.invoke(payload=payload, client_context=context,
                                          request_id="req-" + name, trace_id="Root=1-e2e",
                                          deadline=deadline)
                    err = harness.error_record(reply)
                    self.assertEqual(err["Type"], type_name)
                    if isinstance(message, str):
                        self.assertEqual(err["Message"], message)
                    else:
                        self.assertRegex(err["Message"], message)
                    self.assertEqual((err["StackTrace"], err["ShouldExit"]), ([], False))
                    called += handler
                    self.assertEqual(fn.processing_lines(), called,
                                     "handler %s" % ("called" if handler else "not called"))
            self.assertNotIn("Started State Machine execution", fn.stderr())
            self.assertEqual(fn.stdout(), "")

    def test_function_name_unset_logs_empty_name(self):
        with Function({"AWS_LAMBDA_FUNCTION_NAME": None}) as fn:
            err = harness.error_record(fn.connect().invoke(payload=harness.EVENT))
            self.assertEqual((err["Message"], err["Type"]), harness.MISSING_ARN)
            self.assertRegex(fn.stderr(), "^" + harness.DATE + "Processing \n$")

    def test_state_machine_arn_is_read_on_every_invocation_and_empty_counts_as_unset(self):
        with Function({"STATE_MACHINE_ARN": ""}) as fn:
            err = harness.error_record(fn.connect().invoke(payload=harness.EVENT))
            self.assertEqual((err["Message"], err["Type"]), harness.MISSING_ARN)


class OutgoingCallFailures(unittest.TestCase):
    def test_missing_region_is_found_before_the_parameter_check(self):
        missing = ("MissingRegion: could not find region configuration", "AWSError")
        for arn in (harness.STATE_MACHINE, None):
            with self.subTest(arn=arn), Function({"STATE_MACHINE_ARN": arn,
                                                  "AWS_REGION": None}) as fn:
                err = harness.error_record(fn.connect().invoke(payload=harness.EVENT))
                self.assertEqual((err["Message"], err["Type"]), missing)
                self.assertEqual(fn.processing_lines(), 1)

    def test_send_failure(self):
        # A proxy port bound but not listening refuses every connection, so
        # nothing leaves the machine and every attempt fails the same way.
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            address = "127.0.0.1:%d" % closed.getsockname()[1]
            with Function({"STATE_MACHINE_ARN": harness.STATE_MACHINE,
                           "HTTPS_PROXY": "http://" + address}) as fn:
                err = harness.error_record(fn.connect(timeout=120).invoke(payload=harness.EVENT))
                self.assertEqual(err["Message"],
                                 "RequestError: send request failed\ncaused by: Post "
                                 "https://states.us-east-1.amazonaws.com/: proxyconnect tcp: "
                                 "dial tcp " + address + ": connect: connection refused")
                self.assertEqual((err["Type"], err["StackTrace"], err["ShouldExit"]),
                                 ("AWSError", [], False))
                self.assertEqual(fn.processing_lines(), 1)
                self.assertNotIn("Started State Machine execution", fn.stderr())


class RunTimeAroundAnotherHandler(unittest.TestCase):
    """The run-time service around the test handler: results, and faults raised inside."""

    def setUp(self):
        if not os.access(harness.FAULT_BINARY, os.X_OK):
            self.skipTest("no fault function binary at %s" % harness.FAULT_BINARY)
        self.fn = Function(binary=harness.FAULT_BINARY)
        self.addCleanup(self.fn.stop)
        self.client = self.fn.connect()

    def test_result_is_the_proxy_response_json(self):
        cases = [
            (b'{"Comment":"<a&b>","Number":-9223372036854775808,"waittime":7}',
             rb'{"statusCode":200,"headers":null,"body":"{\"Comment\":\"\\u003ca\\u0026b\\u003e\",'
             rb'\"Number\":-9223372036854775808,\"WaitTime\":7}"}'),
            (b"null",
             rb'{"statusCode":200,"headers":null,"body":"{\"Comment\":\"\",\"Number\":0,'
             rb'\"WaitTime\":0}"}'),
        ]
        for payload, result in cases:
            with self.subTest(payload=payload):
                reply = self.client.invoke(payload=payload)
                self.assertEqual((reply.error, reply.body), ("", {"Payload": result,
                                                                  "Error": None}))

    def test_fault_is_caught_and_the_next_call_is_served(self):
        for attempt in range(2):
            with self.subTest(attempt=attempt):
                err = harness.error_record(self.client.invoke(payload=b'{"Comment":"fault"}'))
                self.assertEqual((err["Message"], err["Type"], err["ShouldExit"]),
                                 ("fault raised on request", "runtime_error", True))
                frames = err["StackTrace"]
                self.assertGreaterEqual(len(frames), 1)
                self.assertLessEqual(len(frames), 32)
                self.check_frames(frames)
                self.assertEqual(self.client.ping().error, "")
                after = self.client.invoke(payload=b'{"Comment":"fine"}')
                self.assertIsNone(after.body["Error"])
                self.assertIn(b"fine", after.body["Payload"])
        self.assertIsNone(self.fn.proc.poll(), "the process goes on after a fault")

    def check_frames(self, frames):
        """The catching routine first, in every build type; the system's own frames
        named by qualified names without parameters, with their paths and lines."""
        self.assertEqual(frames[0]["Label"], "fnsvc::Function::Invoke")
        self.assertEqual(frames[0]["Path"], "function_service/function.cpp")
        self.assertGreater(frames[0]["Line"], 0)
        labels = [f["Label"] for f in frames]
        for label in ("fnsvc::start_serving::<lambda>::operator()",
                      "fnsvc::make_operation<fnsvc::InvokeRequest, fnsvc::InvokeResponse>"
                      "::TypedCall::run",
                      "fnsvc::Workers::run"):
            self.assertIn(label, labels)
        for f in frames:
            if f["Path"].startswith("function_service/"):
                self.assertIn("::", f["Label"], f)
                label = f["Label"].replace("operator()", "").replace("(anonymous namespace)", "")
                self.assertNotIn("(", label, f)
                self.assertGreater(f["Line"], 0, f)

    def test_decoding_errors_still_come_before_the_handler(self):
        err = harness.error_record(self.client.invoke(payload=b'{"Comment":"fault"',
                                                      client_context=b""))
        self.assertEqual((err["Message"], err["Type"], err["ShouldExit"]),
                         ("unexpected end of JSON input", SYNTAX, False))


if __name__ == "__main__":
    unittest.main()
