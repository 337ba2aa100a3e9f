#!/usr/bin/env python3
"""What hostile or bursty peers make the built function hold: threads, descriptors, memory.

  python3 bench/hostile_bench.py build/src/sfn_starter [--only stall|limits|close|burst|memory]

  stall   1,000 connections that each send half a call and fall silent: the function's
          threads, its resident memory, and whether a fresh Ping and Invoke are answered.
  limits  the same with 300 such connections under RLIMIT_NPROC 256 (as an unprivileged
          user; needs root) and under RLIMIT_AS 1 GiB.
  close   5,000 idle connections (one Ping each) closed together: the most threads seen and
          the descriptors still open 1, 5 and 10 s later.
  burst   8 client processes x 32 calls in flight, 8,000 Invokes: the threads that the
          function started during the burst (perf stat's count of clone3, else distinct
          thread ids sampled) and the most that were alive at once.
  memory  what peers can make it hold: 40 connections whose definitions are used as call
          types, and 4 connections each 300 MiB into one unfinished message.

Prints figures; asserts nothing.
"""

import argparse
import multiprocessing
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)

import lambda_rpc as rpc  # noqa: E402
import process_bench as pb  # noqa: E402

EVENT = pb.EVENT


def start(binary, home, preexec=None):
    port = pb.free_port()
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "_LAMBDA_SERVER_PORT": str(port),
           "AWS_LAMBDA_FUNCTION_NAME": "bench", "AWS_ACCESS_KEY_ID": "AKIDBENCHEXAMPLE",
           "AWS_SECRET_ACCESS_KEY": "bench", "AWS_CONFIG_FILE": os.path.join(home, "none"),
           "AWS_SHARED_CREDENTIALS_FILE": os.path.join(home, "none"),
           "AWS_EC2_METADATA_DISABLED": "true"}
    proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=preexec)
    pb.wait_accepting(proc, port)
    return proc, port


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def half_call():
    """The first half of a Ping call's bytes, as a fresh connection would send them."""
    enc = rpc.RecordEncoder()
    data = (enc.encode(rpc.REQUEST, {"ServiceMethod": rpc.PING, "Seq": 1})
            + enc.encode(rpc.PING_REQUEST, {}))
    return data[:len(data) // 2]


def stalled(port, n):
    socks = []
    part = half_call()
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(part)
        socks.append(s)
    return socks


def fresh_calls(port, timeout=10.0):
    """'answered in X s' for a fresh Ping and Invoke on a new connection, or what failed."""
    t0 = time.monotonic()
    try:
        with rpc.Client.connect(port, timeout=timeout) as c:
            c.ping()
            c.invoke(payload=EVENT)
        return "answered in %.3f s" % (time.monotonic() - t0)
    except (OSError, rpc.ProtocolError) as e:
        return "NOT answered within %.0f s (%s)" % (timeout, type(e).__name__)


def stall_figure(binary, home, n=1000, preexec=None, label=""):
    proc, port = start(binary, home, preexec)
    try:
        base = threads(proc.pid)
        socks = stalled(port, n)
        time.sleep(1.0)
        print("  %-34s threads %4d -> %4d, RSS %6.1f MB, fresh Ping+Invoke: %s"
              % (label or "%d stalled connections" % n, base, threads(proc.pid),
                 pb.rss_kib(proc.pid) / 1024, fresh_calls(port)))
        for s in socks:
            s.close()
    finally:
        pb.stop(proc)


def as_user(uid, nproc):
    def apply():
        resource.setrlimit(resource.RLIMIT_NPROC, (nproc, nproc))
        os.setgid(uid)
        os.setuid(uid)
    return apply


def address_space(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return apply


def limits_figures(binary, home):
    if os.geteuid() == 0:
        os.chmod(home, 0o755)
        uid = 61000 + os.getpid() % 3000  # a user of its own: the thread limit counts per user
        stall_figure(binary, home, 300, as_user(uid, 256), "300 stalled, NPROC 256 (uid %d)" % uid)
    else:
        print("  RLIMIT_NPROC figure skipped: needs root to run the function as another user")
    stall_figure(binary, home, 300, address_space(1 << 30), "300 stalled, AS 1 GiB")


def close_figure(binary, home, n=5000):
    proc, port = start(binary, home)
    try:
        socks = []
        for _ in range(n):
            c = rpc.Client.connect(port, timeout=30)
            c.ping()
            socks.append(c.sock)
        time.sleep(0.5)
        base_threads, base_fds = threads(proc.pid), fds(proc.pid)
        peak = [base_threads]
        done = threading.Event()

        def sample():
            while not done.is_set():
                try:
                    peak[0] = max(peak[0], threads(proc.pid))
                except FileNotFoundError:
                    return
                time.sleep(0.001)

        t = threading.Thread(target=sample)
        t.start()
        t0 = time.monotonic()
        for s in socks:
            s.close()
        after = {}
        for mark in (1, 5, 10):
            time.sleep(max(0.0, t0 + mark - time.monotonic()))
            after[mark] = fds(proc.pid) - (base_fds - n)
        done.set()
        t.join()
        print("  %d idle connections closed together: threads %d before, at most %d; "
              "connection descriptors open after 1 s %d, 5 s %d, 10 s %d"
              % (n, base_threads, peak[0], after[1], after[5], after[10]))
    finally:
        pb.stop(proc)


def _burst_worker(port, calls, window, ready, go, done):
    pb.drive(port, "Invoke", calls, window, ready, go)
    done.put(1)


def burst_figure(binary, home, conns=8, window=32, calls=8000):
    proc, port = start(binary, home)
    perf = None
    try:
        with rpc.Client.connect(port) as c:
            c.invoke(payload=EVENT)
        ctx = multiprocessing.get_context("fork")
        ready, go, done = ctx.Barrier(conns + 1), ctx.Barrier(conns + 1), ctx.Queue()
        workers = [ctx.Process(target=_burst_worker,
                               args=(port, calls // conns, window, ready, go, done))
                   for _ in range(conns)]
        for w in workers:
            w.start()
        ready.wait(60)
        seen, peak = set(), [0]
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                try:
                    tids = os.listdir("/proc/%d/task" % proc.pid)
                except FileNotFoundError:
                    return
                seen.update(tids)
                peak[0] = max(peak[0], len(tids))

        before = set(os.listdir("/proc/%d/task" % proc.pid))
        if shutil.which("perf"):
            perf = subprocess.Popen(["perf", "stat", "-x,", "-e", "syscalls:sys_enter_clone3",
                                     "-p", str(proc.pid)], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, text=True)
            time.sleep(0.5)
        sampler = threading.Thread(target=sample)
        sampler.start()
        c0 = pb.cpu_seconds(proc.pid)
        t0 = time.perf_counter()
        go.wait(60)
        for _ in workers:
            done.get(timeout=600)
        wall = time.perf_counter() - t0
        cpu = pb.cpu_seconds(proc.pid) - c0
        stop.set()
        sampler.join()
        for w in workers:
            w.join()
        started = "n/a"
        if perf is not None:
            perf.send_signal(2)
            err = perf.communicate(timeout=30)[1]
            for line in err.splitlines():
                if "clone3" in line and line.split(",")[0].strip().isdigit():
                    started = line.split(",")[0].strip()
        print("  %d x %d in flight, %d Invokes: %s threads started (clone3), %d distinct "
              "sampled besides the %d before, at most %d alive; %.0f calls/s, %.1f us CPU/call"
              % (conns, window, calls, started, len(seen - before), len(before), peak[0],
                 calls / wall, cpu / calls * 1e6))
    finally:
        pb.stop(proc)


def wide_fields(tid, fields):
    """A call header definition that also serves as any argument type: ServiceMethod, Seq,
    a Deadline of its own type, then `fields` text fields of short names."""
    entries = [(b"ServiceMethod", 6), (b"Seq", 3), (b"Deadline", tid)]
    entries += [(b"F%x" % i, 6) for i in range(fields)]
    body = b"".join(b"\x01" + rpc.encode_uint(len(n)) + n + b"\x01" + rpc.encode_int(t) + b"\x00"
                    for n, t in entries)
    name = b"Wide"
    content = (rpc.encode_int(-tid) + b"\x03\x01\x01" + rpc.encode_uint(len(name)) + name
               + b"\x01" + rpc.encode_int(tid) + b"\x00\x01" + rpc.encode_uint(len(entries))
               + body + b"\x00\x00")
    return rpc.frame(content)


def wide_call(tid, method, seq):
    """A call whose header and argument are both of the wide type; the argument sets only
    the deadline, an empty record."""
    header = (rpc.encode_int(tid) + b"\x01" + rpc.encode_uint(len(method)) + method + b"\x01"
              + rpc.encode_uint(seq) + b"\x00")
    arg = rpc.encode_int(tid) + b"\x03\x00\x00"
    return rpc.frame(header) + rpc.frame(arg)


def memory_figures(binary, home):
    proc, port = start(binary, home)
    try:
        base = pb.rss_kib(proc.pid)
        socks = []
        sent = 0
        for _ in range(40):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            # One wide definition, used as the call header's, the Ping's and the Invoke's
            # argument type and as the deadline's: each use compiles a field map.
            data = (wide_fields(70, 100000) + wide_call(70, b"Function.Invoke", 1)
                    + wide_call(70, b"Function.Ping", 2))
            s.sendall(data)
            sent += len(data)
            socks.append(s)
        time.sleep(2.0)
        print("  40 connections, wide definitions used as call types (%.1f MB sent): "
              "RSS +%.0f MB" % (sent / 1e6, (pb.rss_kib(proc.pid) - base) / 1024))
        for s in socks:
            s.close()
        time.sleep(1.0)
        base = pb.rss_kib(proc.pid)
        socks = []
        piece = b"\0" * (1 << 20)
        for _ in range(4):
            s = socket.create_connection(("127.0.0.1", port), timeout=60)
            s.sendall(rpc.encode_uint(400 << 20))
            socks.append(s)

        def fill(s):
            try:
                for _ in range(300):
                    s.sendall(piece)
            except OSError:
                pass

        ts = [threading.Thread(target=fill, args=(s,)) for s in socks]
        for t in ts:
            t.start()
        for t in ts:
            t.join(120)
        time.sleep(1.0)
        print("  4 connections each 300 MiB into a 400 MiB message: RSS +%.0f MB, "
              "fresh Ping+Invoke: %s" % ((pb.rss_kib(proc.pid) - base) / 1024,
                                         fresh_calls(port)))
        for s in socks:
            s.close()
    finally:
        pb.stop(proc)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("binary")
    p.add_argument("--only", choices=("stall", "limits", "close", "burst", "memory"))
    args = p.parse_args()
    binary = os.path.abspath(args.binary)
    with tempfile.TemporaryDirectory(prefix="sfn-hostile-") as home:
        print("function: %s" % binary)
        if args.only in (None, "stall"):
            stall_figure(binary, home)
        if args.only in (None, "limits"):
            limits_figures(binary, home)
        if args.only in (None, "close"):
            close_figure(binary, home)
        if args.only in (None, "burst"):
            burst_figure(binary, home)
        if args.only in (None, "memory"):
            memory_figures(binary, home)


if __name__ == "__main__":
    main()
