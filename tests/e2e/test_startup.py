"""Start-up of the built function: the run-time port and the fatal listen failure."""

import os
import re
import socket
import time
import unittest

import harness
from harness import Function


def setUpModule():
    harness.require_serving_binary()


def listening_ports(pid):
    """The TCP ports on which process pid listens, found through /proc."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            link = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        m = re.match(r"socket:\[(\d+)\]$", link)
        if m:
            inodes.add(m.group(1))
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if cols[3] == "0A" and cols[9] in inodes:  # 0A: listening
                ports.add(int(cols[1].rsplit(":", 1)[1], 16))
    return ports


class Port(unittest.TestCase):
    def test_port_taken(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            fn = Function(port=port, wait=False)
            try:
                self.assertEqual(fn.wait_exit(), 1)
                self.assertRegex(fn.stderr(), r"\A%slisten tcp 127\.0\.0\.1:%d: bind: address "
                                 r"already in use\n\Z" % (harness.DATE, port))
                self.assertEqual(fn.stdout(), "")
            finally:
                fn.stop()

    def test_empty_or_unset_port_listens_on_a_chosen_port_silently(self):
        for value in ("", None):
            with self.subTest(port=value), Function({"_LAMBDA_SERVER_PORT": value},
                                                    wait=False) as fn:
                end = time.monotonic() + harness.TIMEOUT
                ports = set()
                while not ports and time.monotonic() < end and fn.proc.poll() is None:
                    time.sleep(0.02)
                    ports = listening_ports(fn.proc.pid)
                self.assertEqual(len(ports), 1, "stderr: %r" % fn.stderr())
                time.sleep(0.3)  # give a stray message time to show
                self.assertIsNone(fn.proc.poll())
                self.assertEqual((fn.stderr(), fn.stdout()), ("", ""))
                fn.port = ports.pop()
                self.assertEqual(fn.connect().ping().error, "")


class StartUpFailure(unittest.TestCase):
    """A failure while making the AWS session: the fault report, exit status 2, no port."""

    CASES = [
        ("bad STS endpoint style", {"AWS_STS_REGIONAL_ENDPOINTS": "global"},
         "failed to load environment config, failed to load, AWS_STS_REGIONAL_ENDPOINTS from env "
         "config, unable to resolve the value of STSRegionalEndpoint for global"),
        ("missing CA bundle", {"AWS_CA_BUNDLE": "/nonexistent/bundle.pem"},
         "LoadCustomCABundleError: failed to open custom CA bundle PEM file\ncaused by: "),
        ("bad S3 ARN region flag", {"AWS_S3_USE_ARN_REGION": "1"},
         "failed to load environment config, invalid value for environment variable, "
         "AWS_S3_USE_ARN_REGION=1, need true or false"),
    ]

    def test_fault_report_and_exit_status_2(self):
        for name, env, text in self.CASES:
            with self.subTest(name):
                fn = Function(env, wait=False)
                try:
                    self.assertEqual(fn.wait_exit(), 2)
                    err = fn.stderr()
                    # First line: the marker and the error's full text; then a blank
                    # line and the stack; never a dated log record.
                    self.assertTrue(err.startswith("fatal error: " + text), err)
                    self.assertIn("\n\nstack of the running thread:\n", err)
                    self.assertNotRegex(err, r"\A" + harness.DATE)
                    self.assertEqual(fn.stdout(), "")
                    self.assertEqual(listening_ports(fn.proc.pid) if fn.proc.poll() is None
                                     else set(), set())
                    with socket.socket() as s:
                        self.assertNotEqual(s.connect_ex(("127.0.0.1", fn.port)), 0)
                finally:
                    fn.stop()


class LambdaSetting(unittest.TestCase):
    def test_nothing_is_written_at_start(self):
        env = {"AWS_REGION": "eu-west-1", "AWS_SESSION_TOKEN": "e2e-session-token",
               "AWS_LAMBDA_FUNCTION_MEMORY_SIZE": "128", "AWS_LAMBDA_FUNCTION_VERSION": "$LATEST"}
        with Function(env) as fn:
            self.assertEqual(fn.connect().ping().error, "")
            time.sleep(0.2)
            self.assertEqual((fn.stderr(), fn.stdout()), ("", ""))


if __name__ == "__main__":
    unittest.main()
