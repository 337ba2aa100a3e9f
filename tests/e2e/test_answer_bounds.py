"""Answers that would take the function's memory or its time, and descriptors that run
out at the first outgoing call: each invocation is answered within its deadline, and so
are the ones after it.

The function runs with the limit that provokes the fault (an address space of 1.5 GiB,
or few descriptors), set on its process before it starts. Answers come from the Step
Functions stand-in through the CONNECT proxy, as in test_start_execution.py.
"""

import json
import resource
import socket
import threading
import time
import unittest

import harness
from harness import Function, rpc

import sfn_peers as peers

BEYOND = "answer body exceeds the limit of 1048576 bytes"
DECODED_BEYOND = "decompressed answer body exceeds the limit of 1048576 bytes"
ANSWER = ('{"executionArn":"arn:aws:states:eu-west-1:000000000000:execution:Demo:fixed",'
          '"startDate":1700000000.5}')
EVENT = b'{"Comment":"hi","Number":1,"WaitTime":5}'


def setUpModule():
    harness.require_serving_binary()


def invoke(fn, deadline_s, payload=EVENT, client=None):
    """(reply, seconds taken) of one invocation."""
    client = client or fn.connect(timeout=60)
    start_at = time.monotonic()
    reply = client.invoke(payload=payload, deadline=rpc.deadline_after(deadline_s))
    return reply, time.monotonic() - start_at


class Answers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = peers.World()

    @classmethod
    def tearDownClass(cls):
        cls.world.stop()

    def setUp(self):
        self.world.standin.clear()
        self.world.standin.clear_plans()

    def assertStarted(self, reply):
        self.assertEqual(reply.error, "")
        self.assertIsNone(reply.body["Error"], reply.body["Error"])
        self.assertEqual(json.loads(reply.body["Payload"])["statusCode"], 200)

    def test_answers_too_big_for_memory_fail_and_later_invocations_are_answered(self):
        fn = harness.start_limited(resource.RLIMIT_AS, 3 << 29, self.world.env())  # 1.5 GiB
        self.addCleanup(fn.stop)
        cases = [
            ("1 MB of gzip that decodes to 1 GiB",
             {"body": "", "stream": {"zeros": 1 << 20, "count": 1024, "gzip": True}},
             DECODED_BEYOND),
            ("gzip that never ends", {"body": "", "stream": {"zeros": 1 << 20, "gzip": True}},
             DECODED_BEYOND),
            ("a body that never ends", {"body": "", "stream": {"text": "endless body "}},
             BEYOND),
        ]
        for what, answer, cause in cases:
            with self.subTest(what):
                # A body that cannot be read is tried again, as any undecodable one.
                self.world.standin.script(dict(answer, repeat=4))
                reply, took = invoke(fn, 20)
                err = harness.error_record(reply)
                self.assertIn("SerializationError: failed decoding JSON RPC response",
                              err["Message"])
                self.assertIn("caused by: " + cause, err["Message"])
                self.assertLess(took, 10)  # not at the deadline
                self.assertEqual(self.world.standin.left(), 0)
                for _ in range(3):
                    reply, took = invoke(fn, 5)
                    self.assertStarted(reply)
                self.assertEqual(fn.connect().ping().error, "")
                self.assertIsNone(fn.proc.poll())

    def test_a_json_answer_followed_by_endless_data_ends_with_its_value(self):
        fn = Function(self.world.env())
        self.addCleanup(fn.stop)
        for what, stream in [("text", {"text": " trailing"}),
                             ("gzip", {"zeros": 65536, "gzip": True})]:
            with self.subTest(what):
                self.world.standin.script({"body": ANSWER, "stream": stream})
                reply, took = invoke(fn, 20)
                self.assertStarted(reply)
                self.assertLess(took, 10)  # not at the deadline
                self.assertIn("execution:Demo:fixed", fn.stderr())

    def test_an_invocation_answered_at_once_is_answered_while_a_bomb_is_received(self):
        fn = Function(self.world.env())
        self.addCleanup(fn.stop)
        # Four invocations of four attempts each.
        self.world.standin.plans({"bomb": [
            {"body": "", "stream": {"zeros": 1 << 20, "gzip": True}}] * 16})
        bombs = []

        def bomb():
            client = fn.connect(timeout=60)
            for _ in range(4):
                reply, _ = invoke(fn, 20, payload=b'{"Comment":"plan=bomb"}', client=client)
                bombs.append(harness.error_record(reply)["Message"])

        t = threading.Thread(target=bomb)
        t.start()
        client = fn.connect(timeout=60)
        answered = 0
        while t.is_alive() or answered < 3:
            reply, _ = invoke(fn, 10, client=client)
            self.assertStarted(reply)
            answered += 1
        t.join()
        self.assertEqual(len(bombs), 4)
        for message in bombs:
            self.assertIn("caused by: " + DECODED_BEYOND, message)


class Descriptors(unittest.TestCase):
    def test_descriptors_used_up_at_the_first_outgoing_call(self):
        with peers.World() as world:
            world.standin.clear()
            fn = harness.start_limited(resource.RLIMIT_NOFILE, 64, world.env())
            self.addCleanup(fn.stop)
            first, second = fn.connect(), fn.connect()
            # Run the descriptors out: connections the function serves until it has
            # none left to take another.
            held, waiting = [], None
            for _ in range(200):
                c = fn.connect(timeout=1.0)
                try:
                    c.ping()
                    held.append(c)
                except socket.timeout:
                    waiting = c
                    break
            self.assertIsNotNone(waiting, "the descriptors did not run out")

            reply, took = invoke(fn, 10, client=first)
            err = harness.error_record(reply)
            self.assertIn("socket: too many open files", err["Message"])
            self.assertNotIn("connection refused", err["Message"])
            self.assertLess(took, 5)
            self.assertEqual(world.standin.requests(), [])

            for c in held + [waiting]:
                c.close()
            # The function closes its ends of them once it sees them closed.
            time.sleep(1)

            # Deadlines are kept again: two invocations whose answers come late.
            world.standin.script({"delay": 20, "repeat": 2})
            results = []

            def late(client):
                results.append(invoke(fn, 3, client=client))

            threads = [threading.Thread(target=late, args=(c,)) for c in (first, second)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            self.assertEqual(len(results), 2)
            for reply, took in results:
                err = harness.error_record(reply)
                self.assertIn("context deadline exceeded", err["Message"])
                self.assertLess(took, 10)  # without its wake-ups it took 30 s
            world.standin.clear()
            reply, _ = invoke(fn, 10, client=first)
            self.assertEqual(reply.error, "")
            self.assertIsNone(reply.body["Error"], reply.body["Error"])


if __name__ == "__main__":
    unittest.main()
