"""The harness itself: a sanitizer report on a function's standard error fails the test."""

import os
import stat
import tempfile
import unittest

import harness

REPORTS = [
    "==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010\n",
    "=================\nWARNING: ThreadSanitizer: data race (pid=4242)\n",
    "==4242==ERROR: LeakSanitizer: detected memory leaks\n",
    "src/records/decode.cpp:12:3: runtime error: signed integer overflow\n",
]


class SanitizerReports(unittest.TestCase):
    def test_reports_are_found_and_ordinary_output_is_not(self):
        for text in REPORTS:
            with self.subTest(text=text):
                self.assertIsNotNone(harness.sanitizer_report("2026/01/01 00:00:00 log\n" + text))
        for text in ["", "2026/01/01 00:00:00 ERROR: AddressSanitizer in a payload\n",
                     "fatal error: boom\n\nstack of the running thread:\n"]:
            self.assertIsNone(harness.sanitizer_report(text), text)

    def test_stop_fails_on_a_report_whatever_the_exit_status(self):
        # A stand-in that writes a report and exits 0, as a swallowed status would look.
        with tempfile.TemporaryDirectory() as d:
            fake = os.path.join(d, "fake")
            with open(fake, "w") as f:
                f.write("#!/bin/sh\nprintf 'WARNING: ThreadSanitizer: data race\\n' >&2\n")
            os.chmod(fake, stat.S_IRWXU)
            fn = harness.Function(binary=fake, wait=False)
            self.assertEqual(fn.wait_exit(), 0)
            with self.assertRaisesRegex(AssertionError, "sanitizer report"):
                fn.stop()
            fn.stop()  # a second stop is harmless


if __name__ == "__main__":
    unittest.main()
