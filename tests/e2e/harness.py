"""Starts the built function as a child process and talks to it over TCP.

The binary comes from SFN_STARTER_BIN (ctest sets it), else build/src/sfn_starter. When
it does not answer a Ping the end-to-end tests are skipped, unless SFN_E2E_REQUIRED=1.
SFN_FAULT_FUNCTION_BIN names a second binary: the same run-time service around a handler
that raises a fault when the event's Comment is "fault" and otherwise answers the event.

In the sanitizer builds the binaries carry options that make a report end the process;
stopping a function also fails the test when its standard error holds a sanitizer report,
so a report counts even where the test never looks at the exit status.
"""

import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.path.insert(0, os.path.join(REPO, "tests", "peers"))

import lambda_rpc as rpc  # noqa: E402

BINARY = os.environ.get("SFN_STARTER_BIN") or os.path.join(REPO, "build", "src", "sfn_starter")
FAULT_BINARY = os.environ.get("SFN_FAULT_FUNCTION_BIN") or os.path.join(
    REPO, "build", "tests", "e2e", "e2e_fault_function")
INVOKE_TOOL = os.environ.get("SFN_INVOKE_TOOL") or os.path.join(REPO, "tools", "invoke.py")
FUNCTION_NAME = "e2e-function"
STATE_MACHINE = "arn:aws:states:us-east-1:123456789012:stateMachine:e2e"
TIMEOUT = 30.0  # generous: only a hung process ever waits this long

DATE = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
PROCESSING = re.compile("^" + DATE + "Processing " + re.escape(FUNCTION_NAME) + "$", re.M)

MISSING_ARN = ("InvalidParameter: 1 validation error(s) found.\n"
               "- minimum field size of 1, StartExecutionInput.StateMachineArn.\n", "InvalidParams")

EVENT = b'{"Comment":"e2e","Number":1,"WaitTime":2}'


# The sanitizers' own settings reach the function through the closed environment.
SANITIZER_VARIABLES = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")

# The first line of a report from AddressSanitizer, LeakSanitizer or ThreadSanitizer, and
# UndefinedBehaviorSanitizer's message form.
SANITIZER_REPORT = re.compile(
    r"^(==\d+==)?(ERROR|WARNING): \w*Sanitizer|^\S+:\d+:\d+: runtime error: ", re.M)


def sanitizer_report(stderr):
    """The sanitizer report in a process's standard error from its first line on, or None."""
    m = SANITIZER_REPORT.search(stderr)
    return stderr[m.start():] if m else None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Nothing listens on port 1: a request that does go out fails at once, here.
CLOSED_PROXY = "http://127.0.0.1:1"


def base_env(home):
    """A small, closed environment: no real AWS configuration and no way out to AWS."""
    env = {
        "AWS_REGION": "us-east-1",
        "HTTPS_PROXY": CLOSED_PROXY,
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": home,
        "AWS_LAMBDA_FUNCTION_NAME": FUNCTION_NAME,
        "AWS_ACCESS_KEY_ID": "AKIDE2ETESTEXAMPLE",
        "AWS_SECRET_ACCESS_KEY": "e2e-secret-key",
        "AWS_CONFIG_FILE": os.path.join(home, "no-config"),
        "AWS_SHARED_CREDENTIALS_FILE": os.path.join(home, "no-credentials"),
        "AWS_EC2_METADATA_DISABLED": "true",
    }
    env.update((k, os.environ[k]) for k in SANITIZER_VARIABLES if k in os.environ)
    return env


class Function:
    """One running function process; stderr and stdout go to files for inspection.

    env: variables added to the base environment; a value of None removes one.
    preexec: run in the child before the binary, with the child's environment (to lower
    a limit or change the user).
    """

    def __init__(self, env=None, port=None, wait=True, binary=BINARY, preexec=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="sfn-e2e-")
        self.port = free_port() if port is None else port
        full = base_env(self.tmp.name)
        full["_LAMBDA_SERVER_PORT"] = str(self.port)
        for k, v in (env or {}).items():
            if v is None:
                full.pop(k, None)
            else:
                full[k] = v
        self.stderr_path = os.path.join(self.tmp.name, "stderr")
        self.stdout_path = os.path.join(self.tmp.name, "stdout")
        with open(self.stderr_path, "wb") as err, open(self.stdout_path, "wb") as out:
            self.proc = subprocess.Popen(
                [binary], env=full, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                preexec_fn=None if preexec is None else lambda: preexec(full))
        self.clients = []
        if wait:
            try:
                self.wait_ready()
            except BaseException:
                self.stop()
                raise

    def wait_ready(self, timeout=TIMEOUT):
        end = time.monotonic() + timeout
        while True:
            rc = self.proc.poll()
            if rc is not None:
                raise AssertionError("function exited with status %d; stderr: %r"
                                     % (rc, self.stderr()))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > end:
                    raise AssertionError("function does not accept on port %d" % self.port)
                time.sleep(0.01)

    def connect(self, timeout=TIMEOUT):
        c = rpc.Client.connect(self.port, timeout=timeout)
        self.clients.append(c)
        return c

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def processing_lines(self):
        return len(PROCESSING.findall(self.stderr()))

    def wait_exit(self, timeout=TIMEOUT):
        return self.proc.wait(timeout)

    def stop(self):
        """Ends the process; fails when it wrote a sanitizer report."""
        if self.tmp is None:
            return
        for c in self.clients:
            c.close()
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        report = sanitizer_report(self.stderr())
        self.tmp.cleanup()
        self.tmp = None
        if report is not None:
            raise AssertionError("the function wrote a sanitizer report (exit status %s):\n%s"
                                 % (self.proc.returncode, report))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


_serving = None


def require_serving_binary():
    """Skips the calling module unless the binary starts and answers a Ping."""
    global _serving
    if _serving is None:
        _serving = _probe()
    if _serving is not True:
        if os.environ.get("SFN_E2E_REQUIRED") == "1":
            raise AssertionError(_serving)
        raise unittest.SkipTest(_serving)


def _probe():
    if not os.access(BINARY, os.X_OK):
        return "no function binary at %s" % BINARY
    try:
        with Function() as fn:
            reply = fn.connect(timeout=10).ping()
            if reply.error:
                return "Ping answered with an error: %r" % reply.error
    except (AssertionError, OSError, rpc.ProtocolError) as e:
        return "the function binary does not serve Ping yet: %s" % e
    return True


def error_record(reply):
    """The error record of an Invoke reply, checked to be a well-formed invocation answer."""
    assert reply.error == "", reply.error
    assert reply.body["Error"] is not None, "no error record: %r" % reply.body
    assert reply.body["Payload"] == b"", reply.body
    return reply.body["Error"]


def sanitized(binary):
    """True for a sanitizer build: it reserves terabytes of address space at start, and
    freed memory stays in its quarantine."""
    try:
        with open(binary, "rb") as f:
            data = f.read()
    except OSError:
        return False
    return b"__asan_init" in data or b"__tsan_init" in data


def limited(resource_id, value):
    """A preexec function that lowers one resource limit of the child."""
    def apply(env):
        resource.setrlimit(resource_id, (value, value))
    return apply


def unprivileged(nproc):
    """A preexec function that runs the child as a user of its own with at most `nproc`
    processes and threads. The limit counts every task of the user, so the user is one
    that nothing else on the machine runs as."""
    uid = 61000 + os.getpid() % 3000

    def apply(env):
        os.chmod(env["HOME"], 0o755)  # the function reads its (absent) AWS files there
        resource.setrlimit(resource.RLIMIT_NPROC, (nproc, nproc))
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    return apply


def start_limited(resource_id, value, env=None, binary=None):
    """Like Function(env), with one resource limit of the child lowered before it runs."""
    binary = binary or BINARY
    if resource_id == resource.RLIMIT_AS and sanitized(binary):
        raise unittest.SkipTest("a sanitizer build cannot run under an address space limit")
    if resource_id == resource.RLIMIT_NPROC:
        if os.geteuid() != 0:
            raise unittest.SkipTest("the thread limit needs a user of its own: run as root")
        return Function(env, binary=binary, preexec=unprivileged(value))
    return Function(env, binary=binary, preexec=limited(resource_id, value))
