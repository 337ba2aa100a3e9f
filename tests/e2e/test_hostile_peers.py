"""Peers that try to bring the function down: the process survives, each within bounds."""

import os
import resource
import socket
import threading
import time
import unittest

import harness
from harness import Function, rpc, sanitized, start_limited


def setUpModule():
    harness.require_serving_binary()
    # Thousands of connections at once: as many descriptors as this process may have.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def connection_fds(pid):
    """The function's open sockets."""
    n = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                n += 1
        except FileNotFoundError:
            pass
    return n


class ThreadSampler(threading.Thread):
    """Samples the function's threads until stopped: the most alive at once, and every
    thread id seen."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.seen = pid, 0, set()
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            try:
                tids = os.listdir("/proc/%d/task" % self.pid)
            except FileNotFoundError:
                return
            self.seen.update(tids)
            self.peak = max(self.peak, len(tids))
            time.sleep(0.001)

    def stop(self):
        self.done.set()
        self.join()
        return self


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

    def test_payload_beyond_the_memory_left_is_answered_and_the_connection_goes_on(self):
        # More than the address space leaves room for: never taken into memory at all.
        limit = 256 << 20
        fn = start_limited(resource.RLIMIT_AS, limit)
        try:
            size = status_kib(fn.proc.pid, "VmSize") << 10
            payload = int((limit - size) * 0.7)
            client = fn.connect(timeout=120)
            seq, data = partial_invoke(client, payload)
            t = threading.Thread(target=send_quietly, daemon=True, args=(client.sock, data))
            t.start()
            self.assertRegex(client.wait(seq).error,
                             r"^wire: cannot obtain memory for a message of \d+ bytes$")
            t.join(60)
            self.assertEqual(client.ping().error, "")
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


def half_call(seq=1):
    """The first half of a Ping call as a fresh connection sends it, and the rest."""
    enc = rpc.RecordEncoder()
    data = (enc.encode(rpc.REQUEST, {"ServiceMethod": rpc.PING, "Seq": seq})
            + enc.encode(rpc.PING_REQUEST, {}))
    return data[:len(data) // 2], data[len(data) // 2:]


def fresh_calls_answered(test, fn):
    """A Ping and an Invoke on a new connection are answered."""
    c = fn.connect()
    test.assertEqual(c.ping().error, "")
    reply = c.invoke(payload=harness.EVENT)
    test.assertEqual(reply.error, "")
    c.close()


class StalledPeers(unittest.TestCase):
    """Peers that send half a call and fall silent hold no thread, under the limits of a
    Lambda sandbox too."""

    CASES = [
        # (name, stalled connections, limit, value)
        ("no limit", 1000, None, None),
        ("RLIMIT_NPROC 256, unprivileged user", 300, resource.RLIMIT_NPROC, 256),
        ("RLIMIT_AS 1 GiB", 300, resource.RLIMIT_AS, 1 << 30),
    ]

    def test_half_calls_hold_no_thread_and_fresh_calls_are_answered(self):
        for name, count, limit, value in self.CASES:
            with self.subTest(name):
                try:
                    fn = Function() if limit is None else start_limited(limit, value)
                except unittest.SkipTest as e:
                    self.skipTest(str(e))  # the cases after it need no such thing
                try:
                    self.check_stalled(fn, count)
                finally:
                    fn.stop()

    def check_stalled(self, fn, count):
        fresh_calls_answered(self, fn)
        base = threads(fn.proc.pid)
        first, rest = half_call()
        socks = []
        try:
            for _ in range(count):
                s = socket.create_connection(("127.0.0.1", fn.port), timeout=harness.TIMEOUT)
                s.sendall(first)
                socks.append(s)
            fresh_calls_answered(self, fn)
            # One thread per stalled peer would be hundreds.
            self.assertLess(threads(fn.proc.pid), base + 16)
            # What a stalled peer sent is kept: the rest of its call completes it.
            peer = rpc.Client(socks[count // 2])
            peer.expected[1] = rpc.PING_RESPONSE
            peer.sock.sendall(rest)
            reply = peer.read_reply()
            self.assertEqual((reply.seq, reply.error), (1, ""))
            self.assertIsNone(fn.proc.poll(), fn.stderr())
        finally:
            for s in socks:
                s.close()


class ClosingTogether(unittest.TestCase):
    def test_connections_that_end_together_start_no_threads(self):
        count = 5000
        with Function() as fn:
            clients = []
            try:
                for _ in range(count):
                    c = rpc.Client.connect(fn.port, timeout=harness.TIMEOUT)
                    self.assertEqual(c.ping().error, "")
                    clients.append(c)
                base_threads = threads(fn.proc.pid)
                base_sockets = connection_fds(fn.proc.pid) - count
                sampler = ThreadSampler(fn.proc.pid)
                sampler.start()
                for c in clients:
                    c.close()
                end = time.monotonic() + harness.TIMEOUT
                while connection_fds(fn.proc.pid) > base_sockets and time.monotonic() < end:
                    time.sleep(0.05)
                sampler.stop()
            finally:
                for c in clients:
                    c.close()
            self.assertEqual(connection_fds(fn.proc.pid), base_sockets)
            self.assertLess(sampler.peak, base_threads + 8)
            fresh_calls_answered(self, fn)


class Bursts(unittest.TestCase):
    def burst(self, fn, conns, window, hold_ms):
        """`conns` connections with `window` calls in flight each, every call held
        `hold_ms`; returns once every reply is in."""
        event = b'{"Comment":"hold","Number":1,"WaitTime":%d}' % hold_ms
        clients = [fn.connect(timeout=120) for _ in range(conns)]
        for c in clients:
            data = b""
            for _ in range(window):
                seq, call = c.encode_call(rpc.INVOKE, rpc.INVOKE_REQUEST,
                                          rpc.invoke_request(payload=event))
                c.expected[seq] = rpc.INVOKE_RESPONSE
                data += call
            c.sock.sendall(data)
        for c in clients:
            for _ in range(window):
                reply = c.read_reply()
                self.assertEqual(reply.error, "")
                self.assertIsNone(reply.body["Error"])
            c.close()

    def test_a_burst_keeps_its_threads_for_the_next(self):
        if not os.access(harness.FAULT_BINARY, os.X_OK):
            self.skipTest("no test handler binary at %s" % harness.FAULT_BINARY)
        with Function(binary=harness.FAULT_BINARY) as fn:
            # 256 calls at once, each held long enough for all to run side by side.
            first = ThreadSampler(fn.proc.pid)
            first.start()
            self.burst(fn, 8, 32, 2000)
            first.stop()
            self.assertGreater(first.peak, 128)
            time.sleep(1.0)
            # None of its threads ended with the burst.
            kept = threads(fn.proc.pid)
            self.assertGreaterEqual(kept, first.peak - 8)
            second = ThreadSampler(fn.proc.pid)
            second.start()
            self.burst(fn, 8, 32, 2000)
            second.stop()
            # The second burst starts only the threads it needs beyond those kept.
            self.assertLessEqual(len(second.seen - first.seen), max(0, second.peak - kept) + 16)


def record_definition(tid, name, fields):
    """A record definition message; fields: (name, type id) pairs."""
    body = b"".join(b"\x01" + rpc.encode_uint(len(n)) + n + b"\x01" + rpc.encode_int(t) + b"\x00"
                    for n, t in fields)
    content = (rpc.encode_int(-tid) + b"\x03\x01\x01" + rpc.encode_uint(len(name)) + name
               + b"\x01" + rpc.encode_int(tid) + b"\x00\x01" + rpc.encode_uint(len(fields))
               + body + b"\x00\x00")
    return rpc.frame(content)


def partial_invoke(client, payload_bytes):
    """An Invoke call with a payload of zeros: its bytes, and the call's seq."""
    seq, data = client.encode_call(rpc.INVOKE, rpc.INVOKE_REQUEST,
                                   rpc.invoke_request(payload=bytes(payload_bytes)))
    client.expected[seq] = rpc.INVOKE_RESPONSE
    return seq, data


class InputMemory(unittest.TestCase):
    """What a connection's input makes the process hold is bounded per connection and, for
    messages still arriving, for the whole process."""

    def test_field_maps_count_against_the_connections_bound(self):
        with Function() as fn:
            client = fn.connect()
            # One argument type of 100,000 fields: its definition and the field map that an
            # Invoke compiles for it fit the connection's bound; a Ping that uses it as its
            # own argument type needs a second map as large, which does not.
            wide = 100
            fields = [(b"Payload", rpc.BYTES)] + [(b"F%x" % i, rpc.STRING) for i in range(100000)]
            payload = b'{"Comment":"wide"}'
            arg = rpc.frame(rpc.encode_int(wide) + b"\x01" + rpc.encode_uint(len(payload))
                            + payload + b"\x00")
            seq, header = client.encode_call(rpc.INVOKE, rpc.INVOKE_REQUEST, {})
            header = header[:-len(client.encoder.encode(rpc.INVOKE_REQUEST, {}))]
            client.expected[seq] = rpc.INVOKE_RESPONSE
            client.sock.sendall(header + record_definition(wide, b"Wide", fields) + arg)
            reply = client.wait(seq)
            self.assertEqual(reply.error, "")
            seq = client.next_seq
            client.next_seq += 1
            ping = client.encoder.encode(rpc.REQUEST, {"ServiceMethod": rpc.PING, "Seq": seq})
            client.sock.sendall(ping + arg)
            self.assertEqual(client.wait(seq).error, "wire: type definitions take more memory "
                             "than a connection may use")
            # The connection goes on with the types it has.
            self.assertEqual(client.ping().error, "")

    def test_a_message_over_the_connections_bound_is_thrown_away(self):
        with Function() as fn:
            base = rss_kib(fn.proc.pid)
            clients = [fn.connect(timeout=120) for _ in range(4)]
            senders = []
            for c in clients:
                seq, data = partial_invoke(c, 40 << 20)
                t = threading.Thread(target=send_quietly, daemon=True, args=(c.sock, data))
                t.start()
                senders.append((c, seq, t))
            for c, seq, t in senders:
                reply = c.wait(seq)
                self.assertRegex(reply.error,
                                 r"^wire: cannot obtain memory for a message of \d+ bytes$")
                t.join(60)
                self.assertEqual(c.ping().error, "")  # the connection goes on
            # 160 MiB sent, none of it held.
            bound = 48 * (4 if sanitized(harness.BINARY) else 1)
            self.assertLess(status_kib(fn.proc.pid, "VmHWM") - base, bound * 1024)

    def test_messages_wait_for_room_without_failing(self):
        conns, payload, sent_first = 12, 15 << 20, 12 << 20
        with Function() as fn:
            fresh_calls_answered(self, fn)
            base = rss_kib(fn.proc.pid)
            started, calls = threading.Semaphore(0), []
            for _ in range(conns):
                c = fn.connect(timeout=120)
                seq, data = partial_invoke(c, payload)
                calls.append((c, seq, data))

            go = threading.Event()

            def send(c, data):
                send_quietly(c.sock, data[:sent_first])
                started.release()
                go.wait(120)
                send_quietly(c.sock, data[sent_first:])

            senders = [threading.Thread(target=send, daemon=True, args=(c, data))
                       for c, _, data in calls]
            for t in senders:
                t.start()
            # The process's room holds four of these messages: their first parts go in.
            for _ in range(4):
                self.assertTrue(started.acquire(timeout=120))
            # Until the function has read what it will read.
            last, now = -1 << 30, rss_kib(fn.proc.pid)
            end = time.monotonic() + harness.TIMEOUT
            while abs(now - last) > 1024 and time.monotonic() < end:
                time.sleep(0.5)
                last, now = now, rss_kib(fn.proc.pid)
            # Four messages' first parts, not twelve; shadow memory multiplies both.
            bound = 96 * (4 if sanitized(harness.BINARY) else 1)
            self.assertLess(now - base, bound * 1024)
            fresh_calls_answered(self, fn)
            # Once given their rest, every call is served: the others waited, unread.
            go.set()
            for c, seq, _ in calls:
                reply = c.wait(seq)
                self.assertEqual(reply.error, "")
                self.assertIsNotNone(reply.body["Error"])  # zeros are no JSON event
                c.close()
            for t in senders:
                t.join(60)


if __name__ == "__main__":
    unittest.main()
