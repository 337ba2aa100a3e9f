"""Name lookups through the built function, as in Lambda: the endpoint's host and the
proxy's host are looked up with the system's configuration, here a private
/etc/resolv.conf that names a DNS stand-in on 127.0.0.1:53 (dns_peer.py), whose answer
per name the tests choose.

Run through in_dns_netns.sh: the stand-in needs port 53 and the file its own mount
namespace (as root); elsewhere the tests skip, printing why.
"""

import json
import os
import queue
import subprocess
import sys
import threading
import time
import unittest

import harness
from harness import Function, rpc

import sfn_peers as peers

DNS_PEER = os.path.join(harness.REPO, "tests", "peers", "dns_peer.py")
HOST = peers.host_for(peers.REGION)
URL = "https://%s/" % HOST
STARTED = "Started State Machine execution | ARN: "
CANCELED = "RequestCanceled: request context canceled\ncaused by: context deadline exceeded"
SEND_FAILED = "RequestError: send request failed\ncaused by: Post %s: " % URL
SLACK = 1.5  # seconds beyond a deadline for everything else
EVENT = b'{"Comment":"dns","Number":1,"WaitTime":2}'


def unavailable():
    if os.environ.get("DNS_NETNS") != "1":
        return os.environ.get("DNS_NETNS_REFUSED", "not started through in_dns_netns.sh")
    # Never write the host's /etc/resolv.conf: the mount namespace must be a new one.
    if os.readlink("/proc/self/ns/mnt") == os.environ.get("DNS_NETNS_OUTER"):
        return "not in a mount namespace of its own"
    return None


REASON = unavailable()


def resolv_conf(text):
    with open("/etc/resolv.conf", "w") as f:
        f.write(text)


class DnsPeer:
    """dns_peer.py on 127.0.0.1:53; its questions are kept in order."""

    def __init__(self, *rules):
        args = [peers.PYTHON, DNS_PEER, "--port", "53"]
        for r in rules:
            args += ["--rule", r]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        first = self.proc.stdout.readline().split()
        if len(first) != 2 or first[0] != "PORT":
            self.proc.kill()
            raise RuntimeError("DNS stand-in did not start: %r" % first)
        self.questions = queue.Queue()
        self.acks = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            kind, _, record = line.partition(" ")
            if kind == "QUERY":
                self.questions.put(json.loads(record))
            elif kind == "OK":
                self.acks.put(record)

    def asked(self, name, qtype="A", settle=0.5):
        """How many questions of this type for this name came in since the last call."""
        time.sleep(settle)
        n = 0
        while True:
            try:
                q = self.questions.get_nowait()
            except queue.Empty:
                return n
            n += q["name"].lower() == name and q["type"] == qtype

    def stop(self):
        peers.stop_process(self.proc)
        self.reader.join(5)


@unittest.skipIf(REASON, "needs its own namespaces: %s" % REASON)
class NameResolution(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = peers.World(standin_port=443)
        cls.dns = DnsPeer("proxy.test=127.0.0.1", "silent-proxy.test=silent",
                          "servfail-proxy.test=servfail", "refused-proxy.test=refused")

    @classmethod
    def tearDownClass(cls):
        cls.dns.stop()
        cls.world.stop()

    def setUp(self):
        self.world.standin.clear()
        self.dns.asked("", settle=0)
        resolv_conf("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")

    def rule(self, name, action):
        self.dns.proc.stdin.write(json.dumps({"rule": {"name": name, "action": action}}) + "\n")
        self.dns.proc.stdin.flush()
        self.dns.acks.get(timeout=10)

    def function(self, proxy_host=None):
        env = dict(self.world.env())
        if proxy_host:
            env["HTTPS_PROXY"] = "http://%s:%d" % (proxy_host, self.world.proxy.port)
        else:
            env["HTTPS_PROXY"] = None
        fn = Function(env)
        self.addCleanup(fn.stop)
        return fn

    def invoke(self, fn, deadline_s):
        start = time.monotonic()
        reply = fn.connect(timeout=60).invoke(payload=EVENT,
                                              deadline=rpc.deadline_after(deadline_s))
        return reply, time.monotonic() - start

    def test_names_resolved_by_dns(self):
        self.rule(HOST, "127.0.0.1")
        for proxy_host in (None, "proxy.test"):
            with self.subTest(proxy=proxy_host):
                fn = self.function(proxy_host)
                reply, _ = self.invoke(fn, 30)
                self.assertIsNone(reply.body["Error"], reply.body)
                self.assertIn(STARTED, fn.stderr())
                asked = self.dns.asked(proxy_host or HOST)
                self.assertGreaterEqual(asked, 1)
                # The connection is kept: the next invocation looks nothing up.
                reply, _ = self.invoke(fn, 30)
                self.assertIsNone(reply.body["Error"], reply.body)
                self.assertEqual(self.dns.asked(proxy_host or HOST), 0)

    def test_deadline_ends_a_lookup_nobody_answers(self):
        # The usual time-outs: unanswered, the lookup would take 15 s.
        resolv_conf("nameserver 127.0.0.1\n")
        self.rule(HOST, "silent")
        for proxy_host in (None, "silent-proxy.test"):
            with self.subTest(proxy=proxy_host):
                reply, took = self.invoke(self.function(proxy_host), 2)
                err = harness.error_record(reply)
                self.assertEqual((err["Message"], err["Type"]), (CANCELED, "AWSError"))
                self.assertLess(took, 2 + SLACK)
        self.assertEqual(self.world.standin.requests(), [])

    def test_failed_proxy_lookups_and_their_attempts(self):
        # (name, cause, lookups made). A failed lookup is a failure of the
        # connecting step, which is retried whatever its cause: four attempts.
        cases = [("silent-proxy.test", "i/o timeout", 4),
                 ("servfail-proxy.test", "server misbehaving", 4),
                 ("refused-proxy.test", "server misbehaving", 4),
                 ("missing-proxy.test", "no such host", 4)]
        for name, cause, lookups in cases:
            with self.subTest(name):
                reply, _ = self.invoke(self.function(name), 30)
                err = harness.error_record(reply)
                self.assertEqual(err["Message"], SEND_FAILED +
                                 "proxyconnect tcp: dial tcp: lookup %s: %s" % (name, cause))
                self.assertEqual(err["Type"], "AWSError")
                # One server and one attempt: one A question per lookup.
                self.assertEqual(self.dns.asked(name), lookups)
        self.assertEqual(self.world.standin.requests(), [])


def setUpModule():
    harness.require_serving_binary()
    if REASON:
        print("name resolution cases skipped: " + REASON, file=sys.stderr)
        if os.environ.get("SFN_E2E_REQUIRED") == "1":
            raise AssertionError("no namespaces of its own: " + REASON)


if __name__ == "__main__":
    unittest.main()
