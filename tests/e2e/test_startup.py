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


if __name__ == "__main__":
    unittest.main()
