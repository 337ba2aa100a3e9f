#!/usr/bin/python3
"""CPU per StartExecution on a warm HTTP/1.1 connection to the local Step Functions
stand-in, reached through the CONNECT proxy with the run's own CA, in one run for:

  the function   the built binary, one invocation at a time over its run-time port;
                 its whole process CPU per invocation, and the same with an empty
                 STATE_MACHINE_ARN (the invocation without the call), whose difference
                 is the call's own CPU
  (a) libcurl    bench/sfn_curl_loop.c, compiled here: one easy handle sending the same
                 signed 136-byte request again and again, and nothing else
  (b) botocore   python3-botocore's Step Functions client making the same call

  /usr/bin/python3 bench/start_execution_bench.py build/src/sfn_starter [--calls N] [--warmup N]

Prints the figures and the ratios; the goals are at most 1.3x (a) and at least 20x less
CPU than (b). It asserts nothing.
"""

import argparse
import os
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

EVENT = b'{"Comment":"hi","Number":1,"WaitTime":5}'
BODY = (b'{"input":"{\\"Comment\\":\\"hi\\",\\"Number\\":1,\\"WaitTime\\":5}",'
        b'"stateMachineArn":"arn:aws:states:eu-west-1:000000000000:stateMachine:Demo"}')
assert len(BODY) == 136


def process_cpu_ns(pid):
    """The CPU time of another process, all its threads, from its kernel CPU clock."""
    return time.clock_gettime_ns(((~pid) << 3) | 2)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def function_cpu(binary, world, calls, warmup, with_call=True):
    home = tempfile.mkdtemp(prefix="sfn-bench-")
    port = free_port()
    env = dict(world.env(), PATH=os.environ.get("PATH", "/usr/bin:/bin"), HOME=home,
               _LAMBDA_SERVER_PORT=str(port), AWS_LAMBDA_FUNCTION_NAME="bench",
               AWS_CONFIG_FILE=os.path.join(home, "none"),
               AWS_SHARED_CREDENTIALS_FILE=os.path.join(home, "none"),
               AWS_EC2_METADATA_DISABLED="true")
    if not with_call:
        env["STATE_MACHINE_ARN"] = ""
    proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        end = time.monotonic() + 10
        while True:
            try:
                client = rpc.Client.connect(port, timeout=30)
                break
            except OSError:
                if time.monotonic() > end or proc.poll() is not None:
                    raise SystemExit("the function does not accept on port %d" % port)
                time.sleep(0.01)
        with client:
            def one():
                r = client.invoke(payload=EVENT, deadline=rpc.deadline_after(30))
                failed = r.error or r.body["Error"]
                if with_call and failed:
                    raise SystemExit("invocation failed: %r" % (r.error or r.body["Error"]))
                if not with_call and not failed:
                    raise SystemExit("the invocation without a state machine succeeded")

            for _ in range(warmup):
                one()
            start = process_cpu_ns(proc.pid)
            for _ in range(calls):
                one()
            return (process_cpu_ns(proc.pid) - start) / calls
    finally:
        proc.kill()
        proc.wait()


def signed_headers(world):
    """The headers of the product's request, signed once by botocore for now."""
    from botocore.auth import SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    req = AWSRequest("POST", "https://%s/" % world.host, data=BODY, headers={
        "Content-Length": str(len(BODY)), "Content-Type": "application/x-amz-json-1.0",
        "X-Amz-Target": "AWSStepFunctions.StartExecution"})
    SigV4Auth(Credentials(peers.ACCESS_KEY, peers.SECRET_KEY), "states",
              world.region).add_auth(req)
    keep = ("Content-Type", "X-Amz-Target", "X-Amz-Date", "Authorization")
    return ["%s: %s" % (k, req.headers[k]) for k in keep] + ["User-Agent: sfn-curl-loop"]


def curl_cpu(world, calls, warmup, tmp):
    exe = os.path.join(tmp, "sfn_curl_loop")
    subprocess.run(["cc", "-O2", "-o", exe, os.path.join(HERE, "sfn_curl_loop.c"), "-lcurl"],
                   check=True)
    hfile, bfile = os.path.join(tmp, "headers"), os.path.join(tmp, "body")
    with open(hfile, "w") as f:
        f.write("\n".join(signed_headers(world)) + "\n")
    with open(bfile, "wb") as f:
        f.write(BODY)
    out = subprocess.run([exe, "https://%s/" % world.host, world.proxy.url(), world.ca, hfile,
                          bfile, str(warmup), str(calls)], check=True, capture_output=True,
                         text=True).stdout
    figures = dict(line.split() for line in out.splitlines())
    return float(figures["cpu_ns_per_call"])


def botocore_worker(argv):
    """Runs in a process of its own: botocore's client, warmed up, then measured."""
    proxy, ca, region, calls, warmup = argv
    import botocore.session
    from botocore.config import Config
    client = botocore.session.Session().create_client(
        "stepfunctions", region_name=region, verify=ca,
        aws_access_key_id=peers.ACCESS_KEY, aws_secret_access_key=peers.SECRET_KEY,
        config=Config(proxies={"https": proxy}, retries={"total_max_attempts": 1}))
    arn = peers.STATE_MACHINE.replace(peers.REGION, region)
    event = EVENT.decode()
    for _ in range(int(warmup)):
        client.start_execution(stateMachineArn=arn, input=event)
    start = time.process_time_ns()
    for _ in range(int(calls)):
        client.start_execution(stateMachineArn=arn, input=event)
    print((time.process_time_ns() - start) / int(calls))


def botocore_cpu(world, calls, warmup):
    out = subprocess.run([peers.PYTHON, os.path.abspath(__file__), "--botocore-worker",
                          world.proxy.url(), world.ca, world.region, str(calls), str(warmup)],
                         check=True, capture_output=True, text=True).stdout
    return float(out.strip())


def connections(world):
    recs = world.standin.requests()
    world.standin.clear()
    bad = [r for r in recs if not r["signature_ok"]]
    if bad:
        raise SystemExit("the stand-in refused a request: %s" % bad[0]["signature_problem"])
    return len(recs), len({r["connection"] for r in recs})


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--botocore-worker":
        return botocore_worker(sys.argv[2:])
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("binary")
    p.add_argument("--calls", type=int, default=1000)
    p.add_argument("--warmup", type=int, default=50)
    args = p.parse_args()

    with peers.World() as world, tempfile.TemporaryDirectory(prefix="sfn-bench-") as tmp:
        results = {}
        counts = {}
        for name, measure in [
            ("function", lambda: function_cpu(args.binary, world, args.calls, args.warmup)),
            ("function without the call", lambda: function_cpu(
                args.binary, world, args.calls, args.warmup, with_call=False)),
            ("(a) libcurl loop", lambda: curl_cpu(world, args.calls, args.warmup, tmp)),
            ("(b) botocore", lambda: botocore_cpu(world, args.calls, args.warmup)),
        ]:
            results[name] = measure()
            counts[name] = connections(world)

    call = results["function"] - results["function without the call"]
    print("CPU per StartExecution, %d calls after %d to warm up, one HTTP/1.1 connection "
          "through the CONNECT proxy:" % (args.calls, args.warmup))
    for name, ns in results.items():
        requests, conns = counts[name]
        print("  %-28s %9.1f us   (%d requests on %d connection(s))"
              % (name, ns / 1000, requests, conns))
    print("  %-28s %9.1f us" % ("the call alone (difference)", call / 1000))
    a, b = results["(a) libcurl loop"], results["(b) botocore"]
    print("ratios:")
    print("  call alone / (a)            %6.2f   (goal <= 1.3)" % (call / a))
    print("  whole invocation / (a)      %6.2f" % (results["function"] / a))
    print("  (b) / call alone            %6.1f   (goal >= 20)" % (b / call))
    print("  (b) / whole invocation      %6.1f" % (b / results["function"]))


if __name__ == "__main__":
    main()
