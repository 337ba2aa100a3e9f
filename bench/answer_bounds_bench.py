#!/usr/bin/python3
"""How long an invocation whose StartExecution is answered at once takes while other
invocations on the same function receive gzip bombs, against the same invocation alone.

  /usr/bin/python3 bench/answer_bounds_bench.py build/src/sfn_starter [--calls N]
      [--bombs B] [--bomb-deadline S]

The built function reaches the local Step Functions stand-in through the CONNECT proxy,
as in start_execution_bench.py. One connection invokes, one after another, with answers
that are gzip bombs (1 MB that decodes to 1 GiB, each attempt of each invocation), B of
them; another makes invocations with normal answers, N with no bomb running, then for as
long as the bombs last (at least N). Prints the median, 90th percentile and largest time of the normal invocations in
each phase, and how the bomb invocations ended. The goal: the normal invocation stays
under 50 ms during the bombs. It asserts nothing.

The function runs without memory limits: a build without the bound on answer bodies
decodes each bomb whole (about 2 GiB at its peak).
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.path.insert(0, os.path.join(REPO, "tests", "peers"))

import lambda_rpc as rpc  # noqa: E402
import sfn_peers as peers  # noqa: E402

EVENT = b'{"Comment":"hi","Number":1,"WaitTime":5}'
BOMB_EVENT = b'{"Comment":"plan=bomb"}'
BOMB = {"body": "", "stream": {"zeros": 1 << 20, "count": 1024, "gzip": True}}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_function(binary, world, home):
    port = free_port()
    env = dict(world.env(), PATH=os.environ.get("PATH", "/usr/bin:/bin"), HOME=home,
               _LAMBDA_SERVER_PORT=str(port), AWS_LAMBDA_FUNCTION_NAME="bench",
               AWS_CONFIG_FILE=os.path.join(home, "none"),
               AWS_SHARED_CREDENTIALS_FILE=os.path.join(home, "none"),
               AWS_EC2_METADATA_DISABLED="true")
    proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            if time.monotonic() > end or proc.poll() is not None:
                proc.kill()
                raise SystemExit("the function does not accept on port %d" % port)
            time.sleep(0.01)


def timed(client, payload, deadline_s):
    start = time.monotonic()
    reply = client.invoke(payload=payload, deadline=rpc.deadline_after(deadline_s))
    took = time.monotonic() - start
    err = reply.error or (reply.body["Error"] or {}).get("Message")
    return took, err


def normal_calls(port, calls, going=lambda: False):
    with rpc.Client.connect(port, timeout=120) as client:
        times = []
        while len(times) < calls or going():
            took, err = timed(client, EVENT, 30)
            if err:
                raise SystemExit("a normal invocation failed: %s" % err)
            times.append(took)
        return times


def describe(times):
    times = sorted(times)

    def at(q):
        return times[min(len(times) - 1, int(len(times) * q))] * 1000

    return "median %6.1f ms   p90 %6.1f ms   p99 %7.1f ms   max %8.1f ms" % (
        statistics.median(times) * 1000, at(0.9), at(0.99), times[-1] * 1000)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("binary")
    p.add_argument("--calls", type=int, default=40)
    p.add_argument("--bombs", type=int, default=10)
    p.add_argument("--bomb-deadline", type=float, default=8.0)
    args = p.parse_args()

    with peers.World() as world, tempfile.TemporaryDirectory(prefix="sfn-bench-") as home:
        world.standin.plans({"bomb": [BOMB] * 1000})
        proc, port = start_function(args.binary, world, home)
        try:
            normal_calls(port, 5)  # the connection and TLS up
            alone = normal_calls(port, args.calls)

            bombs = []

            def bomber():
                with rpc.Client.connect(port, timeout=120) as client:
                    for _ in range(args.bombs):
                        bombs.append(timed(client, BOMB_EVENT, args.bomb_deadline))

            t = threading.Thread(target=bomber)
            t.start()
            time.sleep(0.2)  # the first bomb under way
            during = normal_calls(port, args.calls, t.is_alive)
            t.join()
        finally:
            proc.kill()
            proc.wait()

    print("Invocations answered at once (load average %.0f on %d CPUs):"
          % (os.getloadavg()[0], os.cpu_count()))
    print("  alone          %4d  %s" % (len(alone), describe(alone)))
    print("  during bombs   %4d  %s" % (len(during), describe(during)))
    print("Bomb invocations (deadline %.0f s): %d, each %s" % (
        args.bomb_deadline, len(bombs), describe([b[0] for b in bombs])))
    ends = {}
    for _, err in bombs:
        last = (err or "no error").splitlines()[-1]
        ends[last] = ends.get(last, 0) + 1
    for text, n in sorted(ends.items()):
        print("  %3d x %s" % (n, text))


if __name__ == "__main__":
    main()
