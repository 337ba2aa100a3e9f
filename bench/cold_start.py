#!/usr/bin/python3
"""Cold start with the HTTPS stack: the built function against a bare listener that links
the same libraries (bench/bare_listener.cpp).

  /usr/bin/python3 bench/cold_start.py [--function build/src/sfn_starter]
      [--floor build/bench/bare_listener] [--runs 20] [--no-trace]

For each process, started in turns, it measures from exec (Popen's return):
  ready  the port accepts a connection;
  first  the first Invoke is answered (first byte of the reply), its StartExecution sent
         through the CONNECT proxy to the Step Functions stand-in (bench floor: one libcurl
         POST to the same place before the answer);
and the CPU time and page faults the process had used at that moment. Then, once each,
where the time goes: the dynamic loader's own statistics (LD_DEBUG=statistics), the system
calls up to listening and up to the answer (strace -f -r), and perf stat's counts.

Prints figures; asserts nothing. Debian's python3 is needed (the stand-in checks
signatures with python3-botocore).
"""

import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(REPO, "tools"))
sys.path.insert(0, os.path.join(REPO, "tests", "peers"))

import lambda_rpc as rpc  # noqa: E402
import sfn_peers as peers  # noqa: E402

EVENT = b'{"Comment":"cold start","Number":1,"WaitTime":1}'
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def invoke_bytes():
    enc = rpc.RecordEncoder()
    return (enc.encode(rpc.REQUEST, {"ServiceMethod": rpc.INVOKE, "Seq": 1})
            + enc.encode(rpc.INVOKE_REQUEST,
                         rpc.invoke_request(payload=EVENT, deadline=rpc.deadline_after(3600))))


def process_env(world, home, port, extra=None):
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "_LAMBDA_SERVER_PORT": str(port),
           "AWS_LAMBDA_FUNCTION_NAME": "cold-start",
           "AWS_CONFIG_FILE": os.path.join(home, "none"),
           "AWS_SHARED_CREDENTIALS_FILE": os.path.join(home, "none"),
           "AWS_EC2_METADATA_DISABLED": "true"}
    env.update(world.env())
    for k, v in (extra or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def cpu_and_faults(pid):
    """CPU seconds of the live threads (precise) and the process's minor page faults."""
    cpu = 0.0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                cpu += int(f.read().split()[0]) / 1e9
        except (FileNotFoundError, ProcessLookupError):
            pass
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return cpu, int(fields[7])


def one_start(cmd, env, port, request, check):
    """(ready, first, cpu at first, faults at first) in seconds from exec."""
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    t0 = time.perf_counter()
    try:
        while True:
            s = socket.socket()
            if s.connect_ex(("127.0.0.1", port)) == 0:
                ready = time.perf_counter() - t0
                break
            s.close()
            if proc.poll() is not None:
                raise SystemExit("%s exited: %s" % (cmd[0], proc.stderr.read().decode()))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(request)
        s.settimeout(30)
        s.recv(1, socket.MSG_PEEK)
        first = time.perf_counter() - t0
        cpu, faults = cpu_and_faults(proc.pid)
        if check:
            reply_error(s)
        s.close()
        return ready, first, cpu, faults
    finally:
        proc.kill()
        proc.wait()
        proc.stderr.close()


def reply_error(sock):
    dec = rpc.RecordDecoder(rpc.SocketStream(sock))
    _, header = dec.decode(rpc.RESPONSE)
    _, body = dec.decode(rpc.INVOKE_RESPONSE)
    if header["Error"] or body["Error"]:
        raise SystemExit("the first invocation failed: %r %r" % (header["Error"], body["Error"]))


def ms(xs):
    return "median %6.2f ms  min %6.2f ms" % (statistics.median(xs) * 1e3, min(xs) * 1e3)


def stop_traced(proc):
    """Ends a tracer (strace, perf) by ending the process it runs, so that it writes out
    what it gathered; then the tracer itself if it lingers."""
    try:
        with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
            children = [int(c) for c in f.read().split()]
    except FileNotFoundError:
        children = []
    for c in children:
        try:
            os.kill(c, 9)
        except ProcessLookupError:
            pass
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def loader_statistics(cmd, env, tmp):
    """The dynamic loader's statistics for one start (the process is stopped at once)."""
    out = os.path.join(tmp, "ld-stats")
    env = dict(env, LD_DEBUG="statistics", LD_DEBUG_OUTPUT=out)
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    port = int(env["_LAMBDA_SERVER_PORT"])
    while socket.socket().connect_ex(("127.0.0.1", port)) != 0:
        time.sleep(0.001)
    proc.kill()
    proc.wait()
    text = ""
    for name in os.listdir(tmp):
        if name.startswith("ld-stats"):
            with open(os.path.join(tmp, name)) as f:
                text += f.read()
            os.unlink(os.path.join(tmp, name))
    keep = ("total startup time", "time needed for relocation", "number of relocations:",
            "number of relocations from cache", "number of relative relocations",
            "final number of loaded objects", "time needed to load objects")
    return [re.sub(r"^\s*\d+:\s*", "", line).strip() for line in text.splitlines()
            if any(k in line for k in keep)]


def syscall_timeline(cmd, env, request, tmp):
    """Milestones of one start under strace -f -r: (label, seconds since exec)."""
    out = os.path.join(tmp, "strace")
    port = int(env["_LAMBDA_SERVER_PORT"])
    proc = subprocess.Popen(["strace", "-f", "-r", "-o", out] + cmd, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        end = time.monotonic() + 30
        while socket.socket().connect_ex(("127.0.0.1", port)) != 0:
            if time.monotonic() > end or proc.poll() is not None:
                return []
            time.sleep(0.002)
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(request)
            s.settimeout(30)
            s.recv(1)
    finally:
        stop_traced(proc)
    t, marks, seen = 0.0, [], set()
    opened = 0
    counts = {}
    with open(out) as f:
        for line in f:
            m = re.match(r"\s*\d+\s+(\d+\.\d+)\s+(\w+)\(", line)
            if not m:
                continue
            t += float(m.group(1))
            name = m.group(2)
            counts[name] = counts.get(name, 0) + 1
            if name in ("openat", "open") and ".so" in line:
                opened += 1
            label = None
            if name == "openat" and ".so" in line and "first library opened" not in seen:
                label = "first library opened"
            elif name == "listen":
                label = "listen (%d libraries opened before)" % opened
            elif name == "accept4" or name == "accept":
                label = "accept"
            elif name == "connect" and "htons(%d)" % port not in line and "sin_port" in line:
                label = "connect to the proxy"
            elif name == "openat" and (".pem" in line or "certs" in line):
                label = "CA file opened"
            elif name in ("write", "sendto") and "CONNECT " in line:
                label = "CONNECT sent"
            if label and label not in seen:
                seen.add(label)
                marks.append((label, t))
    total = sum(counts.values())
    marks.append(("system calls in all: %d (%s)" % (total, ", ".join(
        "%s %d" % kv for kv in sorted(counts.items(), key=lambda kv: -kv[1])[:8])), t))
    return marks


def perf_counts(cmd, env, request):
    """perf stat's software counts for one start up to the first answer."""
    port = int(env["_LAMBDA_SERVER_PORT"])
    with tempfile.NamedTemporaryFile("r", suffix=".perf") as out:
        proc = subprocess.Popen(["perf", "stat", "-x,", "-o", out.name, "-e",
                                 "task-clock,page-faults,context-switches,cpu-migrations"]
                                + cmd, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 30
        while socket.socket().connect_ex(("127.0.0.1", port)) != 0:
            if time.monotonic() > end or proc.poll() is not None:
                return "perf stat not available"
            time.sleep(0.002)
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(request)
            s.settimeout(30)
            s.recv(1)
        stop_traced(proc)
        counts = []
        for line in out.read().splitlines():
            parts = line.split(",")
            if len(parts) > 2 and parts[0] and not line.startswith("#"):
                counts.append("%s %s" % (parts[2], parts[0]))
        return "; ".join(counts)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--function", default=os.path.join(REPO, "build", "src", "sfn_starter"))
    p.add_argument("--floor", default=os.path.join(REPO, "build", "bench", "bare_listener"))
    p.add_argument("--runs", type=int, default=20)
    p.add_argument("--no-trace", action="store_true", help="figures only")
    args = p.parse_args()

    request = invoke_bytes()
    url = "https://%s/" % peers.host_for(peers.REGION)
    with peers.World() as world, tempfile.TemporaryDirectory(prefix="cold-start-") as home:
        # Lambda's case: no bundle, the system's roots (here with the test CA added), h2
        # offered; and the bundle transport, as scripts/run.sh runs the function.
        roots = os.path.join(home, "roots.pem")
        with open(roots, "wb") as out:
            for path in (SYSTEM_ROOTS, world.ca):
                with open(path, "rb") as f:
                    out.write(f.read())
        system = {"AWS_CA_BUNDLE": None, "SSL_CERT_FILE": roots}
        post = {"BARE_POST_URL": url}
        subjects = [
            ("function", [args.function], system, True),
            ("bare listener", [args.floor], system, False),
            ("bare listener + POST", [args.floor], dict(system, **post), False),
            ("function, bundle", [args.function], {}, True),
            ("bare + POST, bundle", [args.floor], post, False),
        ]
        figures = {name: ([], [], [], []) for name, *_ in subjects}
        for _ in range(args.runs):
            for name, cmd, extra, check in subjects:
                port = free_port()
                r = one_start(cmd, process_env(world, home, port, extra), port, request, check)
                for store, value in zip(figures[name], r):
                    store.append(value)

        print("cold start, %d runs each in turns (from exec); system roots: %s + the test CA"
              % (args.runs, SYSTEM_ROOTS))
        for name, (ready, first, cpu, faults) in figures.items():
            print("  %-21s ready %s | first answer %s | CPU at first answer %5.2f ms,"
                  " %d page faults" % (name, ms(ready), ms(first), statistics.median(cpu) * 1e3,
                                       statistics.median(faults)))
        med = {n: [statistics.median(x) for x in f] for n, f in figures.items()}
        for fn, post_name, what in (("function", "bare listener + POST", "system roots"),
                                    ("function, bundle", "bare + POST, bundle", "bundle")):
            print("  ratios (medians), %s: ready %.2f x the bare listener; first StartExecution"
                  " answered %.2f x the bare listener's first POST; CPU %.2f x"
                  % (what, med[fn][0] / med["bare listener"][0], med[fn][1] / med[post_name][1],
                     med[fn][2] / med[post_name][2]))

        if args.no_trace:
            return
        for name, cmd, extra, _ in (subjects[0], subjects[2]):
            port = free_port()
            env = process_env(world, home, port, extra)
            print("\n%s:" % name)
            with tempfile.TemporaryDirectory() as tmp:
                for line in loader_statistics(cmd, dict(env, _LAMBDA_SERVER_PORT=str(port)),
                                              tmp):
                    print("  loader: %s" % line)
                env["_LAMBDA_SERVER_PORT"] = str(free_port())
                for label, t in syscall_timeline(cmd, env, request, tmp):
                    print("  strace: %8.2f ms  %s" % (t * 1e3, label))
            env["_LAMBDA_SERVER_PORT"] = str(free_port())
            print("  perf stat: %s" % perf_counts(cmd, env, request))


if __name__ == "__main__":
    main()
