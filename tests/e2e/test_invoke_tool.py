"""tools/invoke.py against the built function."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import harness
from harness import Function


def setUpModule():
    harness.require_serving_binary()


def run_tool(port, *args, stdin=b""):
    p = subprocess.run([sys.executable, harness.INVOKE_TOOL, "--port", str(port)] + list(args),
                       input=stdin, capture_output=True, timeout=harness.TIMEOUT * 2)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class InvokeTool(unittest.TestCase):
    def setUp(self):
        self.fn = Function()
        self.addCleanup(self.fn.stop)

    def test_ping(self):
        self.assertEqual(run_tool(self.fn.port, "ping"), (0, "ok\n", ""))

    def test_error_record_is_printed_with_status_1(self):
        with tempfile.NamedTemporaryFile() as f:
            f.write(harness.EVENT)
            f.flush()
            sources = [("--payload", harness.EVENT.decode()), ("--payload-file", f.name)]
            for option, value in sources:
                with self.subTest(option):
                    rc, out, err = run_tool(self.fn.port, "invoke", option, value,
                                            "--deadline-ms", "-1000", "--trace-id", "Root=1-x")
                    self.assertEqual((rc, err), (1, ""))
                    self.assertEqual(json.loads(out), {
                        "Message": harness.MISSING_ARN[0], "Type": harness.MISSING_ARN[1],
                        "StackTrace": [], "ShouldExit": False})
        rc, out, _ = run_tool(self.fn.port, "invoke", "--payload-file", "-", stdin=b"")
        self.assertEqual((rc, json.loads(out)["Type"]), (1, "SyntaxError"))
        rc, out, _ = run_tool(self.fn.port, "invoke", "--payload", "{}", "--client-context", "{")
        self.assertEqual((rc, json.loads(out)["Message"]), (1, "unexpected end of JSON input"))
        self.assertEqual(self.fn.processing_lines(), 2)

    def test_connection_refused_is_status_2(self):
        rc, out, err = run_tool(harness.free_port(), "ping")
        self.assertEqual((rc, out), (2, ""))
        self.assertIn("invoke:", err)


if __name__ == "__main__":
    unittest.main()
