"""Call serving of the built function: dispatch, connections and the bytes of its replies."""

import os
import select
import socket
import threading
import time
import unittest

import harness
from harness import Function, rpc
from lambda_rpc import Field, Record
from wire_examples import (FRAME_DEF, INVOKE_ERROR_DEF, INVOKE_REPLY_HEADER, INVOKE_RESPONSE_DEF,
                           PING_REPLY_HEADER, PING_REPLY_HEADER_DEF, PING_RESULT, PING_RESULT_DEF,
                           frame_list_def, hx)


def setUpModule():
    harness.require_serving_binary()


def error_value(tid, message, type_name):
    """The value message of an InvokeResponse holding only an error record's two texts."""
    m, t = message.encode(), type_name.encode()
    content = (rpc.encode_int(tid) + hx("02 01") + rpc.encode_uint(len(m)) + m + hx("01")
               + rpc.encode_uint(len(t)) + t + hx("00 00"))
    return rpc.frame(content)


class ReplyBytes(unittest.TestCase):
    def test_first_ping_reply_of_the_process(self):
        with Function() as fn:
            client = fn.connect()
            first = client.ping()
            self.assertEqual(first.raw, PING_REPLY_HEADER_DEF + PING_REPLY_HEADER
                             + PING_RESULT_DEF + PING_RESULT)
            self.assertEqual(len(first.raw), 109)
            second = client.ping()
            self.assertEqual(second.raw, hx("14 FF 82 01 0D") + b"Function.Ping" + hx("01 02 00")
                             + PING_RESULT)
            other = fn.connect().ping()
            self.assertEqual(other.raw, first.raw, "a new connection gets the same ids again")

    def test_first_invoke_reply_after_one_ping(self):
        with Function() as fn:
            client = fn.connect()
            client.ping()
            reply = client.invoke(payload=harness.EVENT)
            self.assertEqual((reply.seq, reply.error), (2, ""))
            m = reply.messages
            self.assertEqual(len(m), 6, [x.hex(" ") for x in m])
            self.assertEqual(m[0], INVOKE_REPLY_HEADER)
            self.assertEqual(m[1], INVOKE_RESPONSE_DEF)
            self.assertEqual(m[2], INVOKE_ERROR_DEF)
            # The frame list's name is the implementer's own notation; only its length is fixed.
            self.assertEqual(len(m[3]), 59)
            self.assertEqual(m[3], frame_list_def(m[3][7:50]))
            self.assertEqual(m[4], FRAME_DEF)
            self.assertEqual(m[5], error_value(67, *harness.MISSING_ARN))

            again = client.invoke(payload=harness.EVENT)
            self.assertEqual(again.raw, hx("16 FF 82 01 0F") + b"Function.Invoke" + hx("01 03 00")
                             + m[5])

            other = fn.connect().invoke(payload=harness.EVENT)
            self.assertEqual(other.messages[0], PING_REPLY_HEADER_DEF)
            self.assertEqual(other.messages[2:], m[1:], "same definitions under the same ids")


    def test_first_successful_invoke_reply(self):
        if not os.access(harness.FAULT_BINARY, os.X_OK):
            self.skipTest("no test handler binary at %s" % harness.FAULT_BINARY)
        with Function(binary=harness.FAULT_BINARY) as fn:
            client = fn.connect()
            client.ping()
            m = client.invoke(payload=b"{}").messages
            result = (b'{"statusCode":200,"headers":null,"body":"{\\"Comment\\":\\"\\",'
                      b'\\"Number\\":0,\\"WaitTime\\":0}"}')
            self.assertEqual(m[:3], [INVOKE_REPLY_HEADER, INVOKE_RESPONSE_DEF, INVOKE_ERROR_DEF])
            self.assertEqual(m[3], frame_list_def(m[3][7:50]))
            self.assertEqual(m[4:], [FRAME_DEF, rpc.frame(hx("FF 86 01") + rpc.encode_uint(
                len(result)) + result + hx("00"))])


# A header that leaves out the call's name.
NAMELESS_HEADER = Record("Request", [Field("Seq", rpc.UINT)])
# A header whose Seq is signed: the function cannot decode it into its unsigned Seq.
SIGNED_HEADER = Record("Request", [Field("ServiceMethod", rpc.STRING), Field("Seq", rpc.INT)])
# Some argument the function must read past when it refuses the call.
ODD_ARGUMENT = Record("Odd", [Field("Frames", rpc.FRAME_LIST), Field("X", rpc.FLOAT)])


class Dispatch(unittest.TestCase):
    CASES = [
        ("", "rpc: service/method request ill-formed: "),
        ("FunctionPing", "rpc: service/method request ill-formed: FunctionPing"),
        ("Function.Ping.x", "rpc: can't find service Function.Ping.x"),
        (".Ping", "rpc: can't find service .Ping"),
        ("Lambda.Ping", "rpc: can't find service Lambda.Ping"),
        ("function.Ping", "rpc: can't find service function.Ping"),
        ("Function.ping", "rpc: can't find method Function.ping"),
        ("Function.", "rpc: can't find method Function."),
        ("Function.Stop", "rpc: can't find method Function.Stop"),
    ]

    def setUp(self):
        self.fn = Function()
        self.addCleanup(self.fn.stop)
        self.client = self.fn.connect()

    def assert_placeholder(self, reply):
        self.assertEqual(reply.body, {})
        d = self.client.decoder.defs[reply.body_type]
        self.assertEqual((d.kind, d.name, d.fields), ("record", "", []))

    def assert_still_serving(self):
        reply = self.client.ping()
        self.assertEqual((reply.error, reply.body), ("", {}))

    def test_bad_names_are_refused_and_the_connection_goes_on(self):
        for name, error in self.CASES:
            for arg_type, arg in ((rpc.PING_REQUEST, {}),
                                  (ODD_ARGUMENT, {"Frames": [{"Path": "p"}], "X": 1.5})):
                with self.subTest(name=name, arg=arg_type.name):
                    seq = self.client.send(name, arg_type, arg, seq=40 + len(name))
                    reply = self.client.wait(seq)
                    self.assertEqual((reply.service_method, reply.seq, reply.error),
                                     (name, seq, error))
                    self.assert_placeholder(reply)
                    self.assert_still_serving()

    def test_header_without_a_name(self):
        seq = self.client.send("", rpc.PING_REQUEST, {}, seq=99, header_type=NAMELESS_HEADER,
                               header={"Seq": 99})
        reply = self.client.wait(seq)
        self.assertEqual((reply.service_method, reply.error),
                         ("", "rpc: service/method request ill-formed: "))
        self.assert_still_serving()

    def test_undecodable_arguments_are_answered_and_the_connection_goes_on(self):
        text_payload = Record("InvokeRequest", [Field("Payload", rpc.STRING)])
        stamp = Record("Stamp", [Field("Seconds", rpc.STRING)])
        text_seconds = Record("InvokeRequest", [Field("Deadline", stamp)])
        unrelated = Record("Unrelated", [Field("Foo", rpc.INT)])
        cases = [
            (text_payload, {"Payload": "{}"}, "for received field InvokeRequest.Payload"),
            (text_seconds, {"Deadline": {"Seconds": "1"}}, "for received field Stamp.Seconds"),
            (unrelated, {"Foo": 1}, "no fields matched compiling decoder for InvokeRequest"),
        ]
        for arg_type, arg, text in cases:
            with self.subTest(arg=arg):
                reply = self.client.call(rpc.INVOKE, arg_type, arg)
                self.assertIn(text, reply.error)
                self.assert_placeholder(reply)
                self.assert_still_serving()
        self.assertEqual(self.fn.processing_lines(), 0)

    def test_ping_accepts_any_record(self):
        reply = self.client.call(rpc.PING, ODD_ARGUMENT, {"X": 2.0}, rpc.PING_RESPONSE)
        self.assertEqual((reply.error, reply.body), ("", {}))


class Connections(unittest.TestCase):
    def setUp(self):
        self.fn = Function()
        self.addCleanup(self.fn.stop)

    def test_many_calls_on_one_connection_are_matched_by_seq(self):
        client = self.fn.connect()
        methods = {}
        for i in range(200):
            seq = client.send_ping() if i % 2 else client.send_invoke(payload=harness.EVENT)
            methods[seq] = rpc.PING if i % 2 else rpc.INVOKE
        # Two calls under one Seq are answered independently.
        client.send_ping(seq=5000)
        client.send_ping(seq=5000)
        replies = [client.read_reply() for _ in range(202)]
        self.assertEqual(sorted(r.seq for r in replies), sorted(methods) + [5000, 5000])
        for r in replies:
            self.assertEqual(r.error, "")
            if r.seq == 5000 or methods[r.seq] == rpc.PING:
                self.assertEqual((r.service_method, r.body), (rpc.PING, {}))
            else:
                self.assertEqual(r.service_method, rpc.INVOKE)
                err = harness.error_record(r)
                self.assertEqual((err["Message"], err["Type"]), harness.MISSING_ARN)
        self.assertEqual(self.fn.processing_lines(), 100)

    def test_half_closed_peer_gets_both_replies_then_eof(self):
        client = self.fn.connect()
        a, b = client.send_invoke(payload=harness.EVENT), client.send_ping()
        client.shutdown_write()
        self.assertEqual(sorted(client.read_reply().seq for _ in range(2)), sorted([a, b]))
        with self.assertRaises(rpc.EndOfStream):
            client.read_reply()

    def test_signed_seq_closes_the_connection_after_earlier_replies(self):
        client = self.fn.connect()
        ok = client.send_ping()
        client.send(rpc.PING, rpc.PING_REQUEST, {}, seq=2, header_type=SIGNED_HEADER)
        self.assertEqual(client.read_reply().seq, ok)
        with self.assertRaises(rpc.EndOfStream):
            client.read_reply()
        self.assertEqual(self.fn.connect().ping().error, "")

    def test_broken_streams_close_the_connection_without_reply(self):
        cases = [hx("FB 02 00 00 00 00"),  # a message of 2^33 bytes
                 hx("80"),  # a count with a bad first byte
                 hx("05 02 00")]  # cut off inside the content
        for data in cases:
            with self.subTest(data=data.hex(" ")):
                client = self.fn.connect()
                client.sock.sendall(data)
                client.shutdown_write()
                self.assertEqual(client.sock.recv(100), b"")
        self.assertEqual(self.fn.connect().ping().error, "")


class SlowInvoke(unittest.TestCase):
    """An Invoke held up in its outgoing call does not hold up a Ping on the same connection."""

    def test_ping_overtakes_a_stalled_invoke(self):
        proxy = socket.socket()
        proxy.bind(("127.0.0.1", 0))
        proxy.listen(16)
        accepted = threading.Event()
        held = []

        def hold():
            while True:
                try:
                    conn, _ = proxy.accept()
                except OSError:
                    return
                held.append(conn)
                accepted.set()

        threading.Thread(target=hold, daemon=True).start()
        env = {"STATE_MACHINE_ARN": harness.STATE_MACHINE, "AWS_REGION": "us-east-1",
               "HTTPS_PROXY": "http://127.0.0.1:%d" % proxy.getsockname()[1]}
        try:
            with Function(env) as fn:
                client = fn.connect(timeout=120)
                slow = client.send_invoke(payload=harness.EVENT,
                                          deadline=rpc.deadline_after(60))
                end = time.monotonic() + harness.TIMEOUT
                while not accepted.wait(0.05):
                    early = select.select([client.sock], [], [], 0)[0]
                    if early or time.monotonic() > end:
                        reply = client.read_reply() if early else None
                        self.fail("Invoke made no outgoing connection through HTTPS_PROXY "
                                  "(answered %r)" % (reply and reply.body))
                quick = client.send_ping()
                self.assertEqual(client.read_reply().seq, quick)
                proxy.close()
                for c in held:
                    c.close()
                reply = client.read_reply()
                self.assertEqual(reply.seq, slow)
                harness.error_record(reply)
        finally:
            proxy.close()
            for c in held:
                c.close()


if __name__ == "__main__":
    unittest.main()
