"""Peers that try to bring the function down: the process survives, each within bounds."""

import os
import resource
import socket
import threading
import time
import unittest

import harness
from harness import Function, rpc


def setUpModule():
    harness.require_serving_binary()


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def limited(resource_id, value):
    """A preexec function that lowers one resource limit of the child."""
    def apply():
        resource.setrlimit(resource_id, (value, value))
    return apply


def sanitized(binary):
    """True for a sanitizer build, which reserves terabytes of address space at start."""
    with open(binary, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


def start_limited(resource_id, value, binary=harness.BINARY):
    """Like Function(), with the child's limit lowered before it runs."""
    if resource_id == resource.RLIMIT_AS and sanitized(binary):
        raise unittest.SkipTest("a sanitizer build cannot run under an address space limit")
    real = harness.subprocess.Popen

    def popen(*args, **kw):
        kw["preexec_fn"] = limited(resource_id, value)
        return real(*args, **kw)

    harness.subprocess.Popen = popen
    try:
        return Function(binary=binary)
    finally:
        harness.subprocess.Popen = real


def wide_definition(tid, entries):
    """A record definition message of `entries` empty field entries (one byte each)."""
    name = b"Wide"
    content = (rpc.encode_int(-tid) + b"\x03\x01\x01" + rpc.encode_uint(len(name)) + name
               + b"\x01" + rpc.encode_int(tid) + b"\x00\x01" + rpc.encode_uint(entries)
               + bytes(entries) + b"\x00\x00")
    return rpc.frame(content)


def closed_by_peer(sock, timeout=harness.TIMEOUT):
    """True once the function closes the connection (nothing else arrives)."""
    sock.settimeout(timeout)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def send_quietly(sock, data):
    try:
        sock.sendall(data)
    except OSError:  # closed by the function, or by the test once it has seen the close
        pass


class PipeliningWithoutReading(unittest.TestCase):
    def test_calls_are_held_back_and_every_reply_arrives_once_read(self):
        if not os.access(harness.FAULT_BINARY, os.X_OK):
            self.skipTest("no test handler binary at %s" % harness.FAULT_BINARY)
        calls = 3000
        event = b'{"Comment":"' + b"x" * 8000 + b'","Number":1,"WaitTime":2}'
        with Function(binary=harness.FAULT_BINARY) as fn:
            client = fn.connect(timeout=120)
            base_threads, base_rss = threads(fn.proc.pid), rss_kib(fn.proc.pid)
            batch = []
            for _ in range(calls):
                seq, data = client.encode_call(rpc.INVOKE, rpc.INVOKE_REQUEST,
                                               rpc.invoke_request(payload=event))
                client.expected[seq] = rpc.INVOKE_RESPONSE
                batch.append(data)
            payload = b"".join(batch)  # about 24 MB of calls, 24 MB of replies
            sent = [0]

            def sender():
                view = memoryview(payload)
                try:
                    while sent[0] < len(payload):
                        sent[0] += client.sock.send(view[sent[0]:sent[0] + 65536])
                except OSError:
                    pass  # the test failed and closed the connection

            t = threading.Thread(target=sender, daemon=True)
            t.start()
            # Wait until the function stops taking calls: the peer's sending stalls.
            last, still = -1, 0
            while still < 5 and sent[0] < len(payload):
                time.sleep(0.1)
                still = still + 1 if sent[0] == last else 0
                last = sent[0]
            self.assertLess(sent[0], len(payload), "all calls were taken without replies read")
            self.assertIsNone(fn.proc.poll())
            self.assertLess(threads(fn.proc.pid), base_threads + 80)
            # A sanitizer build's shadow memory multiplies what each byte costs.
            bound = 256 if sanitized(harness.FAULT_BINARY) else 64
            self.assertLess(rss_kib(fn.proc.pid) - base_rss, bound * 1024)

            seen = set()
            for _ in range(calls):
                reply = client.read_reply()
                self.assertEqual(reply.error, "")
                self.assertIsNone(reply.body["Error"])
                self.assertNotIn(reply.seq, seen)
                seen.add(reply.seq)
            t.join(30)
            self.assertEqual(seen, set(range(1, calls + 1)))
            self.assertEqual(client.ping().error, "")


class Definitions(unittest.TestCase):
    def test_many_empty_field_entries_end_only_that_connection(self):
        with Function() as fn:
            base = rss_kib(fn.proc.pid)
            sock = socket.create_connection(("127.0.0.1", fn.port), timeout=harness.TIMEOUT)
            # 60 definitions of 1 MB: without a bound they would take gigabytes.
            t = threading.Thread(target=send_quietly, daemon=True, args=(
                sock, b"".join(wide_definition(70 + i, 1 << 20) for i in range(60))))
            t.start()
            self.assertTrue(closed_by_peer(sock))
            sock.close()
            t.join(30)
            self.assertIsNone(fn.proc.poll())
            self.assertLess(rss_kib(fn.proc.pid) - base, 32 * 1024)
            self.assertEqual(fn.connect().ping().error, "")

    def test_30_mb_definition_under_a_1_gib_address_space(self):
        fn = start_limited(resource.RLIMIT_AS, 1 << 30)
        try:
            sock = socket.create_connection(("127.0.0.1", fn.port), timeout=harness.TIMEOUT)
            t = threading.Thread(target=send_quietly, daemon=True,
                                 args=(sock, wide_definition(70, 30 << 20)))
            t.start()
            self.assertTrue(closed_by_peer(sock))
            sock.close()
            t.join(30)
            self.assertIsNone(fn.proc.poll(), fn.stderr())
            self.assertEqual(fn.connect().ping().error, "")
        finally:
            fn.stop()

    def test_memory_that_cannot_be_had_ends_only_that_connection(self):
        # Room for one copy of the payload but not for two: decoding it fails for want of
        # memory in the middle of the connection's reading.
        limit = 256 << 20
        fn = start_limited(resource.RLIMIT_AS, limit)
        try:
            with open("/proc/%d/status" % fn.proc.pid) as f:
                size = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) << 10
            payload = int((limit - size) * 0.7)
            client = fn.connect(timeout=120)
            seq, data = client.encode_call(rpc.INVOKE, rpc.INVOKE_REQUEST,
                                           rpc.invoke_request(payload=bytes(payload)))
            t = threading.Thread(target=send_quietly, daemon=True, args=(client.sock, data))
            t.start()
            self.assertTrue(closed_by_peer(client.sock, 120))
            t.join(60)
            self.assertIsNone(fn.proc.poll(), fn.stderr())
            self.assertEqual(fn.connect().ping().error, "")
        finally:
            fn.stop()


class FaultsWhileMemoryIsShort(unittest.TestCase):
    """A fault raised when the address space runs out: naming its frames needs the debug
    information, tens of megabytes, which the process no longer has."""

    def test_each_fault_is_answered_with_its_frames_and_the_process_goes_on(self):
        if not os.access(harness.FAULT_BINARY, os.X_OK):
            self.fail("no fault function binary at %s" % harness.FAULT_BINARY)
        fn = start_limited(resource.RLIMIT_AS, 600 << 20, binary=harness.FAULT_BINARY)
        try:
            client = fn.connect(timeout=120)
            # The handler takes all the address space there is and gives back this many
            # MiB before it raises the fault: from too little for the debug information to
            # read at all, through enough to begin it, to enough for all of it.
            for room in range(2, 41):
                with self.subTest(room_mib=room):
                    payload = b'{"Comment":"exhaust","Number":%d}' % room
                    err = harness.error_record(client.invoke(payload=payload))
                    self.assertEqual((err["Message"], err["Type"], err["ShouldExit"]),
                                     ("std::bad_alloc", "bad_alloc", True))
                    frames = err["StackTrace"]
                    self.assertTrue(1 <= len(frames) <= 32, frames)
                    self.assertEqual(frames[0]["Label"], "fnsvc::Function::Invoke")
                    self.assertEqual(frames[0]["Path"], "function_service/function.cpp")
                    released = client.invoke(payload=b'{"Comment":"release"}')
                    self.assertIsNone(released.body["Error"])
            self.assertIsNone(fn.proc.poll(), fn.stderr())
            self.assertEqual(fn.connect().ping().error, "")
        finally:
            fn.stop()


class Descriptors(unittest.TestCase):
    def test_accept_waits_for_descriptors_and_goes_on(self):
        fn = start_limited(resource.RLIMIT_NOFILE, 24)
        try:
            served, waiting = [], None
            for _ in range(40):
                c = fn.connect(timeout=1.0)
                try:
                    c.ping()
                    served.append(c)
                except socket.timeout:
                    waiting = c
                    break
            self.assertIsNotNone(waiting, "every connection was served under the limit")
            self.assertGreater(len(served), 0)
            for c in served[:3]:
                c.close()
            waiting.sock.settimeout(harness.TIMEOUT)
            reply = waiting.read_reply()
            self.assertEqual(reply.error, "")
            self.assertEqual(waiting.ping().error, "")
            self.assertIsNone(fn.proc.poll())
            log = fn.stderr()
            self.assertIn("accept4: too many open files; retrying in 100ms", log)
            # One line when descriptors run out, not one per retry.
            self.assertLessEqual(log.count("retrying"), 3, log)
        finally:
            fn.stop()


if __name__ == "__main__":
    unittest.main()
