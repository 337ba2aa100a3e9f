#!/usr/bin/env python3
"""Process-level figures of the built function: cold start, memory, calls per second, CPU.

  python3 bench/process_bench.py build/src/sfn_starter [--calls N] [--runs N]
        [--floor PATH] [--echo PATH] [--only cpu|memory]

Prints figures; it asserts nothing. The function runs without STATE_MACHINE_ARN, so every
Invoke ends at the AWS client's parameter check: the figures are the run-time's and the
handler's own cost, without the outgoing call.

CPU per call is compared with a floor: bench/floor_server.c, a minimal C server of the same
protocol (one thread per connection) that answers with the reply bytes captured from the
function. It is built with cc unless --floor names a built one.

Memory after large payloads runs the test function that answers with the event it gets
(build/tests/e2e/e2e_fault_function, or --echo), so that 6 MB events travel both ways.
"""

import argparse
import multiprocessing
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

import lambda_rpc as rpc  # noqa: E402

EVENT = b'{"Comment":"bench","Number":1,"WaitTime":2}'
WINDOW = 32  # calls in flight per connection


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


def start_floor(floor, templates):
    proc = subprocess.Popen([floor, templates], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    port = int(proc.stdout.readline())
    return proc, port


def build_floor(floor, tmp):
    if floor:
        return os.path.abspath(floor)
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "floor_server.c")
    out = os.path.join(tmp, "floor_server")
    subprocess.run(["cc", "-O2", "-pthread", "-o", out, src], check=True)
    return out


def capture_templates(port, path):
    """The reply bytes the floor answers with, taken from the function on a fresh connection."""
    with rpc.Client.connect(port) as client:
        ping = client.ping().messages  # header definition, header, result definition, result
        invoke = client.invoke(payload=EVENT).messages  # header, definitions, result
    blobs = [ping[0], ping[2], ping[3], b"".join(invoke[1:-1]), invoke[-1]]
    with open(path, "wb") as f:
        for b in blobs:
            f.write(struct.pack(">I", len(b)) + b)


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


class CpuSample:
    """CPU time of a process's threads: precise per thread, and the coarse total.

    Each thread's schedstat counts its time on a CPU in nanoseconds, but a thread that ends
    takes its count with it; the process's utime and stime (clock ticks) keep it. The
    difference of two samples uses the precise figure unless the coarse one shows threads
    that ended in between.
    """

    TICK = 1.0 / os.sysconf("SC_CLK_TCK")

    def __init__(self, pid):
        self.threads = {}
        base = "/proc/%d/task" % pid
        for tid in os.listdir(base):
            try:
                with open("%s/%s/schedstat" % (base, tid)) as f:
                    self.threads[tid] = int(f.read().split()[0]) / 1e9
            except (FileNotFoundError, ProcessLookupError):
                pass
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        self.ticks = (int(fields[11]) + int(fields[12])) * self.TICK

    def __sub__(self, earlier):
        precise = sum(v - earlier.threads.get(tid, 0.0) for tid, v in self.threads.items())
        coarse = self.ticks - earlier.ticks
        return coarse if coarse > precise + 3 * self.TICK else precise


def cpu_seconds(pid):
    return CpuSample(pid)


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


def drive(port, kind, calls, window, ready=None, go=None, finished=None, sample=None):
    """Sends `calls` calls over one connection, `window` in flight; returns the seconds.

    `sample` runs once all replies are in, before the connection closes."""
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
    if sample is not None:
        sample()
    if finished is not None:
        finished(elapsed)
    client.close()
    return elapsed


def _worker(port, kind, calls, window, ready, go, results, closing):
    def finished(elapsed):
        results.put(elapsed)
        closing.wait(600)  # the parent samples the CPU while the connections are open
    drive(port, kind, calls, window, ready, go, finished)


def throughput(proc, port, kind, conns, calls):
    per = calls // conns
    c1 = []
    if conns == 1:
        c0 = cpu_seconds(proc.pid)
        wall = drive(port, kind, per, WINDOW, sample=lambda: c1.append(cpu_seconds(proc.pid)))
    else:
        # Client processes, not threads, so that the client side is not one core's worth.
        ctx = multiprocessing.get_context("fork")
        ready, go, results = ctx.Barrier(conns + 1), ctx.Barrier(conns + 1), ctx.Queue()
        closing = ctx.Barrier(conns + 1)
        workers = [ctx.Process(target=_worker,
                               args=(port, kind, per, WINDOW, ready, go, results, closing))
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
        c1.append(cpu_seconds(proc.pid))
        closing.wait(60)
        for w in workers:
            w.join()
    cpu = c1[0] - c0
    total = per * conns
    return total / wall, cpu / total


def round_trips(proc, port, kind, n):
    """Median time of one call with nothing else in flight, and the CPU per call."""
    with rpc.Client.connect(port) as client:
        times = []
        for i in range(n + 100):
            if i == 100:  # after a warm-up
                c0 = cpu_seconds(proc.pid)
            t0 = time.perf_counter()
            reply = client.ping() if kind == "Ping" else client.invoke(payload=EVENT)
            times.append(time.perf_counter() - t0)
            if reply.error:
                raise SystemExit("%s failed: %s" % (kind, reply.error))
        return statistics.median(times[100:]), (cpu_seconds(proc.pid) - c0) / n


def ms(s):
    return "%.2f ms" % (s * 1e3)


FIGURES = [("one", "Ping", 1), ("one", "Invoke", 1), ("flight", "Invoke", 1),
           ("flight", "Ping", 1), ("flight", "Ping", 8), ("flight", "Invoke", 8)]


def measure(proc, port, figure, calls):
    """(calls per second or round trip, CPU seconds per call) of one figure."""
    how, kind, conns = figure
    if how == "one":
        return round_trips(proc, port, kind, 2000)
    return throughput(proc, port, kind, conns, calls)


def compare_cpu(servers, calls, rounds):
    """Each figure measured on every server in turn, `rounds` times; the least per server.

    Taking turns keeps the machine's other load from favouring one server. On a shared
    machine the CPU that a wake-up costs varies several times over with the load of the
    other cores, so the least of the rounds is the figure closest to each server's own cost.
    """
    results = {name: {f: [] for f in FIGURES} for name, _, _ in servers}
    for _ in range(rounds):
        for f in FIGURES:
            for name, proc, port in servers:
                results[name][f].append(measure(proc, port, f, calls))
    med = {}
    for name, _, _ in servers:
        med[name] = {f: (statistics.median(r[0] for r in v), min(r[1] for r in v))
                     for f, v in results[name].items()}
    return med


def describe(figure):
    how, kind, conns = figure
    return "%-6s %s" % (kind, "one at a time" if how == "one"
                        else "%d x %d in flight" % (conns, WINDOW))


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def big_event(size):
    body = b"x" * (size - 40)
    return b'{"Comment":"' + body + b'","Number":1,"WaitTime":2}'


def settle(pid, before, limit=1.0):
    """Resident memory at once, and once within 2 MB of `before` or after `limit` seconds."""
    now = rss_kib(pid)
    t0 = time.perf_counter()
    while True:
        later = rss_kib(pid)
        waited = time.perf_counter() - t0
        if later - before <= 2048 or waited >= limit:
            return now, later, waited
        time.sleep(0.02)


def memory_figures(binary, home, size=6 << 20):
    """Resident memory before and after large payloads, sequential and pipelined."""
    port = free_port()
    proc = start(binary, port, home)
    try:
        wait_accepting(proc, port)
        event = big_event(size)
        with rpc.Client.connect(port, timeout=120) as warm:
            warm.invoke(payload=EVENT)
        time.sleep(0.2)
        base = rss_kib(proc.pid)
        print("memory after %d MB payloads (goal: back within 2 MB of the start within 1 s):"
              % (size >> 20))
        print("  %-44s %9s %9s %9s %8s" % ("load", "before", "at end", "later", "peak"))

        def report(name, before):
            now, later, waited = settle(proc.pid, before)
            peak = status_kib(proc.pid, "VmHWM")
            print("  %-44s %6.1f MB %6.1f MB %6.1f MB %5.0f MB  (%.2f s, %d threads)"
                  % (name, before / 1024, now / 1024, later / 1024, peak / 1024, waited,
                     thread_count(proc.pid)))

        with rpc.Client.connect(port, timeout=120) as c:
            for _ in range(30):
                r = c.invoke(payload=event)
                assert not r.error and r.body["Error"] is None, r
            report("30 sequential invocations, connection open", base)
        report("... and once it is closed", base)

        def pipeline(client, calls):
            """Sends the calls from a thread of their own (the function holds a peer that
            does not read back) and reads the replies here; returns them."""
            batch = []
            for method, arg_type, arg, res_type in calls:
                seq, data = client.encode_call(method, arg_type, arg)
                client.expected[seq] = res_type
                batch.append(data)
            sender = threading.Thread(target=client.sock.sendall, args=(b"".join(batch),))
            sender.start()
            replies = [client.read_reply() for _ in batch]
            sender.join()
            return replies

        def invoke(payload):
            return (rpc.INVOKE, rpc.INVOKE_REQUEST, rpc.invoke_request(payload=payload),
                    rpc.INVOKE_RESPONSE)

        def run_all(work):
            out = [None] * len(work)
            threads = [threading.Thread(target=lambda i=i: out.__setitem__(i, pipeline(*work[i])))
                       for i in range(len(work))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return [r for rs in out for r in rs]

        before = rss_kib(proc.pid)
        clients = [rpc.Client.connect(port, timeout=120) for _ in range(4)]
        for r in run_all([(c, [invoke(event)] * 8) for c in clients]):
            assert not r.error and r.body["Error"] is None, r
        report("4 connections x 8 pipelined, connections open", before)
        for c in clients:
            c.close()

        before = rss_kib(proc.pid)
        clients = [rpc.Client.connect(port, timeout=120) for _ in range(4)]
        work = []
        for i, c in enumerate(clients):
            calls = []
            for j in range(16):
                calls.append(invoke(event if (i + j) % 4 == 0 else EVENT))
                if j % 5 == 0:
                    calls.append((rpc.PING, rpc.PING_REQUEST, {}, rpc.PING_RESPONSE))
            work.append((c, calls))
        for r in run_all(work):
            assert not r.error, r
        report("mix: big, small and Ping, 4 connections open", before)
        for c in clients:
            c.close()
    finally:
        stop(proc)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("binary")
    p.add_argument("--runs", type=int, default=20, help="cold starts to time")
    p.add_argument("--calls", type=int, default=10000, help="calls per throughput figure")
    p.add_argument("--floor", help="a built floor_server (default: built here with cc)")
    p.add_argument("--echo", help="the function that answers with its event "
                   "(default: tests/e2e/e2e_fault_function beside the binary's build)")
    p.add_argument("--only", choices=("start", "cpu", "memory"))
    p.add_argument("--rounds", type=int, default=5, help="turns of the CPU comparison")
    args = p.parse_args()
    binary = os.path.abspath(args.binary)
    echo = args.echo or os.path.join(os.path.dirname(binary), "..", "tests", "e2e",
                                     "e2e_fault_function")

    with tempfile.TemporaryDirectory(prefix="sfn-bench-") as home:
        print("function: %s" % binary)
        if args.only in (None, "start"):
            spawn, exe = cold_start(binary, args.runs, home)
            print("cold start, %d runs (goal < 5 ms):" % args.runs)
            print("  exec returned -> port accepts: median %s  (min %s, max %s)"
                  % (ms(statistics.median(exe)), ms(min(exe)), ms(max(exe))))
            print("  spawn called  -> port accepts: median %s  (min %s, max %s)"
                  % (ms(statistics.median(spawn)), ms(min(spawn)), ms(max(spawn))))
            cpu, wall = start_up_cpu(binary, args.runs, home)
            print("  CPU from exec to a failed listen: median %s  (spawn to exit: median %s)"
                  % (ms(statistics.median(cpu)), ms(statistics.median(wall))))

        if args.only in (None, "cpu"):
            port = free_port()
            proc = start(binary, port, home)
            templates = os.path.join(home, "replies")
            floor_proc = None
            try:
                wait_accepting(proc, port)
                capture_templates(port, templates)
                floor_proc, floor_port = start_floor(build_floor(args.floor, home), templates)
                time.sleep(0.1)
                print("resident memory (goal < 10 MB):")
                print("  after start:                %6.2f MB" % (rss_kib(proc.pid) / 1024))
                med = compare_cpu([("function", proc, port), ("floor", floor_proc, floor_port)],
                                  args.calls, args.rounds)
                print("resident memory at the end:   %6.2f MB" % (rss_kib(proc.pid) / 1024))
            finally:
                stop(proc)
                if floor_proc is not None:
                    stop(floor_proc)
            print("CPU per call against the floor (bench/floor_server.c, C, one thread per "
                  "connection),", "the least CPU of %d rounds taken in turn;" % args.rounds)
            print("one at a time: median round trip; in flight: %d calls each, median calls/s "
                  "(bounded by this Python client)" % args.calls)
            print("(goals: ratio <= 1.3 one at a time, <= 3 at 8 x %d)" % WINDOW)
            print("  %-28s %12s %12s %10s %10s %7s"
                  % ("figure", "function", "floor", "fn CPU", "floor CPU", "ratio"))
            for f in FIGURES:
                (a1, c1), (a2, c2) = med["function"][f], med["floor"][f]
                if f[0] == "one":
                    speed = ("%9.1f us" % (a1 * 1e6), "%9.1f us" % (a2 * 1e6))
                else:
                    speed = ("%8.0f /s" % a1, "%8.0f /s" % a2)
                print("  %-28s %12s %12s %7.1f us %7.1f us %7.2f"
                      % (describe(f), speed[0], speed[1], c1 * 1e6, c2 * 1e6,
                         c1 / c2 if c2 > 0 else float("inf")))

        if args.only in (None, "memory"):
            if os.access(echo, os.X_OK):
                memory_figures(os.path.abspath(echo), home)
            else:
                print("memory after large payloads: no echo function at %s" % echo)


if __name__ == "__main__":
    main()
