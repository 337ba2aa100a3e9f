"""Starts the Step Functions stand-in and the CONNECT proxy in front of it, for tests, the
run command and the benchmark.

The function's endpoint is https://states.<region>.amazonaws.com; the proxy sends CONNECT
for that host to the stand-in, whose certificate (from a CA made here, at run time) names
it. So the product's real host name, proxy, TLS and verification paths all run, and
nothing leaves the machine.
"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # Debian's: it has python3-botocore
STANDIN = os.path.join(HERE, "sfn_standin.py")
PROXY = os.path.join(HERE, "connect_proxy.py")

REGION = "eu-west-1"
ACCESS_KEY = "AKIDSTANDINEXAMPLE"
SECRET_KEY = "standin/Secret+Key/wJalrXUtnFEMIK7MDENG"
SESSION_TOKEN = "standin-session-token/Zm9vYmFy+PQ=="
STATE_MACHINE = "arn:aws:states:eu-west-1:000000000000:stateMachine:Demo"


def stop_process(proc):
    """Ends a peer the way it expects (its standard input closes), killing it when it
    does not go within 5 s."""
    if proc.poll() is None:
        proc.stdin.close()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def host_for(region):
    return "states.%s.amazonaws.com" % region


def _read_port(proc, word):
    line = proc.stdout.readline().decode()
    parts = line.split()
    if len(parts) != 2 or parts[0] != word:
        proc.kill()
        err = proc.stderr.read().decode() if proc.stderr else ""
        raise RuntimeError("expected '%s <n>' from the peer, got %r; stderr: %s"
                           % (word, line, err))
    return int(parts[1])


def make_certs(directory, host):
    """A CA and a certificate for host (and 127.0.0.1) signed by it; returns
    (ca.pem, cert.pem, key.pem). Nothing secret lives longer than the directory."""
    ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr = os.path.join(directory, "server.key"), os.path.join(directory, "server.csr")
    cert, ext = os.path.join(directory, "server.pem"), os.path.join(directory, "server.ext")

    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=sfn-starter test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-out", csr, "-subj", "/CN=" + host)
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:%s,IP:127.0.0.1\n"
                "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n" % host)
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


class StandIn:
    """The stand-in process and its control interface."""

    def __init__(self, cert, key, credentials, region=REGION, port=0):
        cmd = [PYTHON, STANDIN, "--cert", cert, "--key", key, "--region", region,
               "--port", str(port)]
        for c in credentials:
            cmd += ["--credentials", ":".join(x for x in c if x is not None)]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.port = _read_port(self.proc, "PORT")
        self.control = _read_port(self.proc, "CONTROL")

    def _call(self, method, path, value=None):
        data = None if value is None else json.dumps(value).encode()
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.control, path), data=data,
                                     method=method)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=30) as r:
            return json.loads(r.read())

    def requests(self):
        return self._call("GET", "/requests")

    def clear(self):
        self._call("DELETE", "/requests")
        self._call("DELETE", "/script")

    def script(self, *steps):
        self._call("POST", "/script", list(steps))

    def plans(self, plans):
        """Adds named plans: {"name": [answer, ...]} (see sfn_standin.py)."""
        self._call("POST", "/plans", plans)

    def clear_plans(self):
        self._call("DELETE", "/plans")

    def left(self):
        return self._call("GET", "/script")["left"]

    def stop(self):
        stop_process(self.proc)
        for f in (self.proc.stdout, self.proc.stderr):
            f.close()


class Proxy:
    """The HTTP CONNECT proxy, tunnelling CONNECT host:443 to the stand-in and nowhere
    else. Its log of CONNECT requests is kept in connects (the proxy's JSON records)."""

    def __init__(self, routes, user=None, password=None):
        cmd = [PYTHON, PROXY]
        for target, port in routes.items():
            cmd += ["--map", "%s=127.0.0.1:%d" % (target, port)]
        self.auth = None
        if user is not None:
            self.auth = "%s:%s" % (user, password)
            cmd += ["--auth", self.auth]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.port = _read_port(self.proc, "PORT")
        self.connects = []
        self.reader = threading.Thread(target=self._read_log, daemon=True)
        self.reader.start()

    def _read_log(self):
        for line in self.proc.stdout:
            kind, _, record = line.decode("utf-8", "replace").partition(" ")
            if kind == "CONNECT":
                self.connects.append(json.loads(record))

    def url(self):
        if self.auth:
            return "http://%s@127.0.0.1:%d" % (self.auth, self.port)
        return "http://127.0.0.1:%d" % self.port

    def stop(self):
        stop_process(self.proc)
        self.reader.join(5)
        self.proc.stdout.close()


class World:
    """A CA, the stand-in for region's host, and the proxy; env() gives the function's
    environment for reaching them. session_token: sign with temporary credentials.
    standin_port: where the stand-in listens (443 lets the function reach it without a
    proxy where its host name leads to 127.0.0.1)."""

    def __init__(self, region=REGION, session_token=None, proxy=True, proxy_user=None,
                 proxy_password=None, standin_port=0):
        self.region = region
        self.host = host_for(region)
        self.tmp = tempfile.TemporaryDirectory(prefix="sfn-standin-")
        self.session_token = session_token
        self.standin = self.proxy = None
        try:
            self.ca, cert, key = make_certs(self.tmp.name, self.host)
            self.standin = StandIn(cert, key, [(ACCESS_KEY, SECRET_KEY, session_token)], region,
                                   standin_port)
            if proxy:
                self.proxy = Proxy({self.host + ":443": self.standin.port}, proxy_user,
                                   proxy_password)
        except BaseException:
            self.stop()
            raise

    def env(self):
        e = {
            "AWS_REGION": self.region,
            "AWS_ACCESS_KEY_ID": ACCESS_KEY,
            "AWS_SECRET_ACCESS_KEY": SECRET_KEY,
            "AWS_CA_BUNDLE": self.ca,
            "STATE_MACHINE_ARN": STATE_MACHINE.replace(REGION, self.region),
        }
        if self.proxy:
            e["HTTPS_PROXY"] = self.proxy.url()
        if self.session_token:
            e["AWS_SESSION_TOKEN"] = self.session_token
        return e

    def stop(self):
        for p in (self.proxy, self.standin):
            if p:
                p.stop()
        self.tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def main():
    """Starts a world and prints its environment as shell assignments; runs until standard
    input closes (scripts/run.sh uses this)."""
    import argparse
    p = argparse.ArgumentParser()
    p.add_argument("--region", default=REGION)
    args = p.parse_args()
    with World(args.region) as w:
        for k, v in sorted(w.env().items()):
            print("%s=%s" % (k, v))
        print("SFN_STANDIN_CONTROL=%d" % w.standin.control)
        print("READY", flush=True)
        while sys.stdin.buffer.read(4096):
            pass


if __name__ == "__main__":
    main()
