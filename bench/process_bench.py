#!/usr/bin/env python3
"""Process-level figures of the built function: cold start, memory, calls per second, CPU.

  python3 bench/process_bench.py build/src/sfn_starter [--calls N] [--runs N]

Prints figures; it asserts nothing. The function runs without STATE_MACHINE_ARN, so every
Invoke ends at the AWS client's parameter check: the figures are the run-time's and the
handler's own cost, without the outgoing call.
"""

import argparse
import multiprocessing
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

import lambda_rpc as rpc  # noqa: E402

EVENT = b'{"Comment":"bench","Number":1,"WaitTime":2}'
WINDOW = 32  # calls in flight per connection
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(binary, port, home):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
           "_LAMBDA_SERVER_PORT": str(port), "AWS_LAMBDA_FUNCTION_NAME": "bench",
           "AWS_ACCESS_KEY_ID": "AKIDBENCHEXAMPLE", "AWS_SECRET_ACCESS_KEY": "bench",
           "AWS_CONFIG_FILE": os.path.join(home, "none"),
           "AWS_SHARED_CREDENTIALS_FILE": os.path.join(home, "none"),
           "AWS_EC2_METADATA_DISABLED": "true"}
    return subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def wait_accepting(proc, port, limit=10.0):
    """Spins on connect until the port accepts; returns the moment it did."""
    end = time.perf_counter() + limit
    while True:
        s = socket.socket()
        try:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return time.perf_counter()
        finally:
            s.close()
        if proc.poll() is not None:
            raise SystemExit("the function exited with status %d" % proc.returncode)
        if time.perf_counter() > end:
            raise SystemExit("the function does not accept on port %d" % port)


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait()


def cold_start(binary, runs, home):
    from_spawn, from_exec = [], []
    for _ in range(runs):
        port = free_port()
        t0 = time.perf_counter()
        proc = start(binary, port, home)
        t1 = time.perf_counter()  # Popen returns once exec has succeeded
        ready = wait_accepting(proc, port)
        stop(proc)
        from_spawn.append(ready - t0)
        from_exec.append(ready - t1)
    return from_spawn, from_exec


def start_up_cpu(binary, runs, home):
    """CPU time from exec to the listen attempt: on a taken port the process stops there.

    Unlike the time until the port accepts, this does not depend on how busy the machine is.
    """
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    cpu, wall = [], []
    try:
        for _ in range(runs):
            t0 = time.perf_counter()
            proc = start(binary, taken.getsockname()[1], home)
            _, status, usage = os.wait4(proc.pid, 0)
            wall.append(time.perf_counter() - t0)
            proc.returncode = os.waitstatus_to_exitcode(status)
            cpu.append(usage.ru_utime + usage.ru_stime)
    finally:
        taken.close()
    return cpu, wall


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime + stime


def count_values(buf, state):
    """Counts value messages in buf from state[0]; returns how many whole replies ended."""
    pos, values = state[0], state[1]
    n = len(buf)
    while pos < n:
        b = buf[pos]
        if b < 0x80:
            size, head = b, 1
        else:
            k = 256 - b
            if pos + 1 + k > n:
                break
            size, head = int.from_bytes(buf[pos + 1:pos + 1 + k], "big"), 1 + k
        if pos + head + size > n:
            break
        t = buf[pos + head]
        if t >= 0xF8:
            t = buf[pos + head + 256 - t]  # the number's last byte carries its sign bit
        if not t & 1:  # even: a value, odd: a definition
            values += 1
        pos += head + size
    del buf[:pos]
    replies = values // 2
    state[0], state[1] = 0, values - 2 * replies
    return replies


def drive(port, kind, calls, window, ready=None, go=None):
    """Sends `calls` calls over one connection, `window` in flight; returns the seconds."""
    client = rpc.Client.connect(port, timeout=60)
    if kind == "Ping":
        batch = [client.encode_call(rpc.PING, rpc.PING_REQUEST, {})[1] for _ in range(calls)]
    else:
        arg = rpc.invoke_request(payload=EVENT, request_id="bench",
                                 deadline=rpc.deadline_after(3600))
        batch = [client.encode_call(rpc.INVOKE, rpc.INVOKE_REQUEST, arg)[1]
                 for _ in range(calls)]
    if ready is not None:
        ready.wait()
        go.wait()
    sock = client.sock
    t0 = time.perf_counter()
    sent = min(window, calls)
    sock.sendall(b"".join(batch[:sent]))
    done, buf, state = 0, bytearray(), [0, 0]
    while done < calls:
        chunk = sock.recv(1 << 16)
        if not chunk:
            raise SystemExit("connection closed after %d replies" % done)
        buf += chunk
        got = count_values(buf, state)
        done += got
        if got and sent < calls:
            more = min(got, calls - sent)
            sock.sendall(b"".join(batch[sent:sent + more]))
            sent += more
    elapsed = time.perf_counter() - t0
    client.close()
    return elapsed


def _worker(port, kind, calls, window, ready, go, results):
    results.put(drive(port, kind, calls, window, ready, go))


def throughput(proc, port, kind, conns, calls):
    per = calls // conns
    if conns == 1:
        c0 = cpu_seconds(proc.pid)
        wall = drive(port, kind, per, WINDOW)
    else:
        # Client processes, not threads, so that the client side is not one core's worth.
        ctx = multiprocessing.get_context("fork")
        ready, go, results = ctx.Barrier(conns + 1), ctx.Barrier(conns + 1), ctx.Queue()
        workers = [ctx.Process(target=_worker, args=(port, kind, per, WINDOW, ready, go, results))
                   for _ in range(conns)]
        for w in workers:
            w.start()
        ready.wait(60)
        c0 = cpu_seconds(proc.pid)
        t0 = time.perf_counter()
        go.wait(60)
        for _ in workers:
            results.get(timeout=600)
        wall = time.perf_counter() - t0
        for w in workers:
            w.join()
    cpu = cpu_seconds(proc.pid) - c0
    total = per * conns
    return total / wall, cpu / total


def round_trips(proc, port, kind, n):
    """Median time of one call with nothing else in flight, and the CPU per call."""
    with rpc.Client.connect(port) as client:
        times = []
        c0 = cpu_seconds(proc.pid)
        for _ in range(n):
            t0 = time.perf_counter()
            reply = client.ping() if kind == "Ping" else client.invoke(payload=EVENT)
            times.append(time.perf_counter() - t0)
            if reply.error:
                raise SystemExit("%s failed: %s" % (kind, reply.error))
        return statistics.median(times), (cpu_seconds(proc.pid) - c0) / n


def ms(s):
    return "%.2f ms" % (s * 1e3)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("binary")
    p.add_argument("--runs", type=int, default=20, help="cold starts to time")
    p.add_argument("--calls", type=int, default=10000, help="calls per throughput figure")
    args = p.parse_args()
    binary = os.path.abspath(args.binary)

    with tempfile.TemporaryDirectory(prefix="sfn-bench-") as home:
        spawn, exe = cold_start(binary, args.runs, home)
        print("function: %s" % binary)
        print("cold start, %d runs (goal < 5 ms):" % args.runs)
        print("  exec returned -> port accepts: median %s  (min %s, max %s)"
              % (ms(statistics.median(exe)), ms(min(exe)), ms(max(exe))))
        print("  spawn called  -> port accepts: median %s  (min %s, max %s)"
              % (ms(statistics.median(spawn)), ms(min(spawn)), ms(max(spawn))))

        cpu, wall = start_up_cpu(binary, args.runs, home)
        print("  CPU from exec to a failed listen: median %s  (spawn to exit: median %s)"
              % (ms(statistics.median(cpu)), ms(statistics.median(wall))))

        port = free_port()
        proc = start(binary, port, home)
        try:
            wait_accepting(proc, port)
            time.sleep(0.1)
            print("resident memory (goal < 10 MB):")
            print("  after start:                %6.2f MB" % (rss_kib(proc.pid) / 1024))
            print("round trip, one call at a time, 1 connection:")
            for kind in ("Ping", "Invoke"):
                rtt, cpu = round_trips(proc, port, kind, 2000)
                print("  %-6s median %6.1f us, CPU %6.1f us per call" % (kind, rtt * 1e6, cpu * 1e6))
            print("throughput, %d calls each, %d in flight per connection "
                  "(goal < 50 us CPU per Invoke):" % (args.calls, WINDOW))
            print("  %-7s %5s %12s %14s" % ("call", "conns", "calls/s", "CPU/call"))
            for kind, conns in (("Invoke", 1), ("Ping", 1), ("Ping", 8), ("Invoke", 8)):
                rate, cpu = throughput(proc, port, kind, conns, args.calls)
                print("  %-7s %5d %12.0f %11.1f us" % (kind, conns, rate, cpu * 1e6))
                if kind == "Invoke" and conns == 1:
                    invoked = args.calls + 2000
                    rss_after = rss_kib(proc.pid) / 1024
            print("  (calls/s is bounded by this Python client; CPU/call is the function's own)")
            print("resident memory after %d invocations: %.2f MB" % (invoked, rss_after))
            print("resident memory at the end:              %.2f MB" % (rss_kib(proc.pid) / 1024))
        finally:
            stop(proc)


if __name__ == "__main__":
    main()
