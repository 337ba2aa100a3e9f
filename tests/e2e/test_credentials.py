"""Credential sources through the built function: web identity and AssumeRole at an AWS
STS stand-in (HTTPS through HTTPS_PROXY, with a CA made for the run), a credential
process, the container credentials endpoint and the instance metadata service at their
real link-local addresses, each to an execution started at the Step Functions stand-in
with the credentials fetched; refresh, failures, a shared fetch, and client-side
monitoring datagrams.

Run through in_netns.sh: the link-local cases need the namespace it makes (as root), and
skip with its reason printed when the machine refuses one.
"""

import json
import os
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import harness
from harness import Function, rpc

import sfn_peers as peers

HERE = os.path.dirname(os.path.abspath(__file__))
CRED_PEERS = os.path.join(harness.REPO, "tests", "peers", "credential_peers.py")
NOT_BUILT = "the HTTPS transport is not available in this build"
EVENT = b'{"Comment":"creds","Number":1,"WaitTime":2}'

# What every credentials stand-in hands out; the Step Functions stand-in accepts them.
ISSUED = ("ASIAE2EISSUEDKEY", "e2e/issued+Secret/Key0123456789", "e2e-issued-session-token/Zm9v")
BASE = ("AKIDE2EBASEKEY", "e2e/base+Secret/Key")
WEB_TOKEN = "eyJ.e2e-web-identity-token.sig"
ROLE = "arn:aws:iam::000000000000:role/e2e"
AUTH = "Bearer e2e-container-auth-token"
CONTAINER_PATH = "/v2/credentials/e2e-task"
NO_PROVIDERS = ("NoCredentialProviders: no valid providers in chain. Deprecated.\n"
                "\tFor verbose messaging, switch on the client's verbose credential chain "
                "errors setting.")
EXEC_ENV = "AWS_ECS_e2e"
SEND_FAILED = ("RequestError: send request failed\ncaused by: Post https://%s/: "
               % peers.host_for(peers.REGION))
NETNS = os.environ.get("CREDENTIALS_NETNS") == "1"
NETNS_REFUSED = os.environ.get("CREDENTIALS_NETNS_REFUSED", "not started through in_netns.sh")


class CredPeer:
    """One credential_peers.py process and its control endpoints."""

    def __init__(self, kind, *args, host="127.0.0.1", port=0):
        self.host = host
        self.proc = subprocess.Popen(
            [peers.PYTHON, CRED_PEERS, kind, "--host", host, "--port", str(port),
             "--issue", ":".join(ISSUED)] + list(args),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode().split()
        if len(line) != 2 or line[0] != "PORT":
            self.proc.kill()
            raise RuntimeError("credential peer did not start: %r" % line)
        self.port = int(line[1])
        self.scheme = "https" if "--cert" in args else "http"

    def _call(self, method, path, value=None):
        import ssl
        data = None if value is None else json.dumps(value).encode()
        req = urllib.request.Request("%s://%s:%d%s" % (self.scheme, self.host, self.port, path),
                                     data=data, method=method)
        ctx = ssl._create_unverified_context()  # the control call only; the product verifies
        handlers = [urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=ctx)]
        with urllib.request.build_opener(*handlers).open(req, timeout=30) as r:
            return json.loads(r.read())

    def log(self):
        return [r for r in self._call("GET", "/__control/log")]

    def config(self, **cfg):
        self._call("POST", "/__control/config", cfg)

    def stop(self):
        peers.stop_process(self.proc)
        self.proc.stdout.close()


class World:
    """The Step Functions stand-in, the STS stand-in, the CONNECT proxy in front of both,
    and, in the namespace, the container and metadata stand-ins at their real addresses."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="sfn-creds-")
        self.parts = []
        try:
            d = self.tmp.name
            os.mkdir(os.path.join(d, "states"))
            os.mkdir(os.path.join(d, "sts"))
            states_ca, cert, key = peers.make_certs(os.path.join(d, "states"),
                                                    peers.host_for(peers.REGION))
            sts_ca, sts_cert, sts_key = peers.make_certs(os.path.join(d, "sts"),
                                                         "sts.amazonaws.com")
            # Also valid for 127.0.0.1: an https container endpoint serves with it.
            self.local_cert, self.local_key = sts_cert, sts_key
            self.bundle = os.path.join(d, "bundle.pem")
            with open(self.bundle, "w") as out:
                for ca in (states_ca, sts_ca):
                    with open(ca) as f:
                        out.write(f.read())
            self.standin = peers.StandIn(cert, key, [ISSUED, (peers.ACCESS_KEY, peers.SECRET_KEY)])
            self.parts.append(self.standin)
            self.sts = CredPeer("sts", "--cert", sts_cert, "--key", sts_key,
                                "--base-key", ":".join(BASE), "--web-token", WEB_TOKEN)
            self.parts.append(self.sts)
            self.proxy = peers.Proxy({peers.host_for(peers.REGION) + ":443": self.standin.port,
                                      "sts.amazonaws.com:443": self.sts.port})
            self.parts.append(self.proxy)
            self.container = self.imds = None
            if NETNS:
                self.container = CredPeer("container", "--path", CONTAINER_PATH, "--auth", AUTH,
                                          host="169.254.170.2", port=80)
                self.parts.append(self.container)
                self.imds = CredPeer("imds", "--require-token", host="169.254.169.254", port=80)
                self.parts.append(self.imds)
        except BaseException:
            self.stop()
            raise

    def env(self, **extra):
        """The function's environment: no credentials of its own unless given."""
        e = {
            "AWS_REGION": peers.REGION,
            "AWS_ACCESS_KEY_ID": None,
            "AWS_SECRET_ACCESS_KEY": None,
            "AWS_CA_BUNDLE": self.bundle,
            "HTTPS_PROXY": self.proxy.url(),
            # Plain-HTTP requests would go to a closed port: the link-local
            # credential endpoints must be reached directly.
            "HTTP_PROXY": harness.CLOSED_PROXY,
            "STATE_MACHINE_ARN": peers.STATE_MACHINE,
            "AWS_EXECUTION_ENV": EXEC_ENV,
        }
        e.update(extra)
        return e

    def stop(self):
        for p in reversed(self.parts):
            p.stop()
        self.tmp.cleanup()


_world = None


def setUpModule():
    global _world
    harness.require_serving_binary()
    if not NETNS:
        print("link-local cases skipped: " + NETNS_REFUSED, file=sys.stderr)
        if os.environ.get("SFN_E2E_REQUIRED") == "1":
            raise AssertionError("no network namespace: " + NETNS_REFUSED)
    _world = World()
    reason = None
    with Function(_world.env(AWS_ACCESS_KEY_ID=peers.ACCESS_KEY,
                             AWS_SECRET_ACCESS_KEY=peers.SECRET_KEY)) as fn:
        err = fn.connect().invoke(payload=EVENT).body["Error"]
        if err and NOT_BUILT in err["Message"]:
            reason = "the function answers: %s" % err["Message"]
    if reason:
        _world.stop()
        _world = None
        if os.environ.get("SFN_E2E_REQUIRED") == "1":
            raise AssertionError(reason)
        raise unittest.SkipTest(reason)


def tearDownModule():
    if _world:
        _world.stop()


def header(rec_headers, name):
    values = [v for k, v in rec_headers if k.lower() == name.lower()]
    return values[0] if values else None


class Base(unittest.TestCase):
    def setUp(self):
        self.world = _world
        self.world.standin.clear()
        self.tmp = tempfile.TemporaryDirectory(prefix="sfn-creds-case-")
        self.addCleanup(self.tmp.cleanup)

    def function(self, **env):
        fn = Function(self.world.env(**env))
        self.addCleanup(fn.stop)
        return fn

    def write(self, name, text, mode=None):
        path = os.path.join(self.tmp.name, name)
        with open(path, "w") as f:
            f.write(text)
        if mode:
            os.chmod(path, mode)
        return path

    def invoke(self, fn, deadline_s=30):
        return fn.connect(timeout=60).invoke(payload=EVENT, deadline=rpc.deadline_after(deadline_s))

    def assertStarted(self, fn, count=1, key=ISSUED):
        """Each invocation started an execution signed with the fetched credentials."""
        for _ in range(count):
            reply = self.invoke(fn)
            self.assertEqual(reply.error, "")
            self.assertIsNone(reply.body["Error"], reply.body["Error"])
        recs = self.world.standin.requests()
        self.assertEqual(len(recs), count)
        for r in recs:
            self.assertTrue(r["signature_ok"], r["signature_problem"])
            auth = header(r["headers"], "Authorization")
            self.assertIn("Credential=%s/" % key[0], auth)
            if len(key) > 2 and key[2]:
                self.assertEqual(header(r["headers"], "X-Amz-Security-Token"), key[2])

    def assertUserAgent(self, recs):
        """Each credential request carried the User-Agent of the StartExecution call."""
        started = self.world.standin.requests()
        self.assertGreater(len(started), 0)
        agent = header(started[-1]["headers"], "User-Agent")
        self.assertTrue(agent.startswith("sfn-starter/"), agent)
        self.assertTrue(agent.endswith(" exec-env/" + EXEC_ENV), agent)
        self.assertGreater(len(recs), 0)
        for r in recs:
            self.assertEqual(header(r["headers"], "User-Agent"), agent, r["path"])

    def assertFails(self, fn, message, prefix=False):
        err = harness.error_record(self.invoke(fn))
        if prefix:
            self.assertTrue(err["Message"].startswith(message), err["Message"])
        else:
            self.assertEqual(err["Message"], message)
        for secret in (ISSUED[1], ISSUED[2], BASE[1], AUTH):
            self.assertNotIn(secret, err["Message"])
            self.assertNotIn(secret, fn.stderr() + fn.stdout())
        self.assertEqual(self.world.standin.requests(), [])
        return err


def sts_calls(world, action):
    return [r for r in world.sts.log() if ("Action=" + action + "&") in r["body"]]


class WebIdentity(Base):
    def test_started_with_role_credentials(self):
        token = self.write("token", WEB_TOKEN + "\n")
        fn = self.function(AWS_WEB_IDENTITY_TOKEN_FILE=token, AWS_ROLE_ARN=ROLE,
                           AWS_ROLE_SESSION_NAME="e2e-session")
        before = len(sts_calls(self.world, "AssumeRoleWithWebIdentity"))
        self.assertStarted(fn, count=2)
        calls = sts_calls(self.world, "AssumeRoleWithWebIdentity")[before:]
        self.assertEqual(len(calls), 1)  # cached for the second invocation
        self.assertIsNone(header(calls[0]["headers"], "Authorization"))
        self.assertIn("RoleSessionName=e2e-session", calls[0]["body"])
        self.assertEqual(header(calls[0]["headers"], "Host"), "sts.amazonaws.com")
        # STS is reached through HTTPS_PROXY like every AWS call.
        self.assertIn("sts.amazonaws.com:443", [c["target"] for c in self.world.proxy.connects])
        self.assertUserAgent(calls)

    def test_error_answer(self):
        token = self.write("token", "not-the-token")
        fn = self.function(AWS_WEB_IDENTITY_TOKEN_FILE=token, AWS_ROLE_ARN=ROLE)
        self.assertFails(fn, "WebIdentityErr: failed to retrieve credentials\ncaused by: "
                             "InvalidIdentityToken: Couldn't retrieve verification key from your "
                             "identity provider\n\tstatus code: 400, request id: ", prefix=True)

    def test_short_expiration_fetches_again(self):
        token = self.write("token", WEB_TOKEN)
        fn = self.function(AWS_WEB_IDENTITY_TOKEN_FILE=token, AWS_ROLE_ARN=ROLE)
        self.world.sts.config(expire_seconds=1)
        self.addCleanup(self.world.sts.config, expire_seconds=3600)
        before = len(sts_calls(self.world, "AssumeRoleWithWebIdentity"))
        self.assertStarted(fn)
        time.sleep(1.5)
        reply = self.invoke(fn)
        self.assertIsNone(reply.body["Error"])
        self.assertEqual(len(sts_calls(self.world, "AssumeRoleWithWebIdentity")) - before, 2)


class AssumeRole(Base):
    def config(self, extra=""):
        return self.write("config", "[profile e2e]\nrole_arn = %s\nsource_profile = base\n%s"
                                    "[profile base]\naws_access_key_id = %s\n"
                                    "aws_secret_access_key = %s\n" % (ROLE, extra, *BASE))

    def test_signed_with_the_source_profile(self):
        fn = self.function(AWS_SDK_LOAD_CONFIG="1", AWS_PROFILE="e2e",
                           AWS_CONFIG_FILE=self.config("external_id = ext-42\n"))
        before = len(sts_calls(self.world, "AssumeRole"))
        self.assertStarted(fn)
        (call,) = sts_calls(self.world, "AssumeRole")[before:]
        # The stand-in recomputed the signature with botocore, or it would have refused.
        self.assertIn("Credential=%s/" % BASE[0], header(call["headers"], "Authorization"))
        self.assertIn("/us-east-1/sts/aws4_request", header(call["headers"], "Authorization"))
        self.assertIn("DurationSeconds=900", call["body"])
        self.assertIn("ExternalId=ext-42", call["body"])
        self.assertIn("RoleSessionName=", call["body"])
        self.assertUserAgent([call])

    def test_bad_signature_is_the_services_error(self):
        cfg = self.write("config", "[profile e2e]\nrole_arn = %s\nsource_profile = base\n"
                                   "[profile base]\naws_access_key_id = %s\n"
                                   "aws_secret_access_key = wrong-secret\n" % (ROLE, BASE[0]))
        fn = self.function(AWS_SDK_LOAD_CONFIG="1", AWS_PROFILE="e2e", AWS_CONFIG_FILE=cfg)
        self.assertFails(fn, "SignatureDoesNotMatch: The request signature we calculated does "
                             "not match the signature you provided.\n\tstatus code: 403, "
                             "request id: ", prefix=True)


class CredentialProcess(Base):
    def process(self, body, status=0):
        counter = os.path.join(self.tmp.name, "runs")
        script = self.write("creds.sh", "#!/bin/sh\necho run >> %s\n%s\nexit %d\n"
                            % (counter, body, status), stat.S_IRWXU)
        return script, counter

    def runs(self, counter):
        with open(counter) as f:
            return len(f.readlines())

    def test_started_and_refreshed_after_expiration(self):
        # Expires two seconds after each run.
        script, counter = self.process(
            "exp=$(date -u -d @$(( $(date +%%s) + 2 )) +%%Y-%%m-%%dT%%H:%%M:%%SZ)\n"
            "printf '{\"Version\":1,\"AccessKeyId\":\"%s\",\"SecretAccessKey\":\"%s\","
            "\"SessionToken\":\"%s\",\"Expiration\":\"%%s\"}' \"$exp\"" % ISSUED)
        creds = self.write("credentials", "[default]\ncredential_process = %s\n" % script)
        fn = self.function(AWS_SHARED_CREDENTIALS_FILE=creds)
        self.assertStarted(fn, count=2)
        self.assertEqual(self.runs(counter), 1)
        time.sleep(2.5)
        self.assertIsNone(self.invoke(fn).body["Error"])
        self.assertEqual(self.runs(counter), 2)

    def test_exit_1(self):
        script, _ = self.process("echo 'please log in again' >&2", status=1)
        creds = self.write("credentials", "[default]\ncredential_process = %s\n" % script)
        fn = self.function(AWS_SHARED_CREDENTIALS_FILE=creds)
        self.assertFails(fn, "CredentialProcessError: credential process exited with status 1: "
                             "please log in again")

    def test_wrong_version(self):
        script, _ = self.process("echo '{\"Version\":2,\"AccessKeyId\":\"A\","
                                 "\"SecretAccessKey\":\"%s\"}'" % ISSUED[1])
        creds = self.write("credentials", "[default]\ncredential_process = %s\n" % script)
        self.assertFails(self.function(AWS_SHARED_CREDENTIALS_FILE=creds),
                         "CredentialProcessError: credential process output is unusable: the "
                         "output's Version is not 1")


@unittest.skipUnless(NETNS, "link-local addresses need a network namespace: " + NETNS_REFUSED)
class Container(Base):
    def env(self, **extra):
        e = {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI": CONTAINER_PATH,
             "AWS_CONTAINER_AUTHORIZATION_TOKEN": AUTH}
        e.update(extra)
        return e

    def role_env(self, **extra):
        """The container as a role's credential_source: its own errors show."""
        cfg = self.write("config", "[default]\nrole_arn = %s\ncredential_source = EcsContainer\n"
                         % ROLE)
        return self.env(AWS_SDK_LOAD_CONFIG="1", AWS_CONFIG_FILE=cfg, **extra)

    def fetches(self):
        return [r for r in self.world.container.log() if r["method"] == "GET"]

    def test_started_with_the_token_and_direct(self):
        before = len(self.fetches())
        self.assertStarted(self.function(**self.env()), count=2)
        got = self.fetches()[before:]
        self.assertEqual(len(got), 1)
        self.assertEqual(got[0]["path"], CONTAINER_PATH)
        self.assertEqual(header(got[0]["headers"], "Authorization"), AUTH)
        self.assertEqual(header(got[0]["headers"], "Host"), "169.254.170.2")
        self.assertUserAgent(got)

    def test_refreshed_within_five_minutes_of_expiry(self):
        self.world.container.config(expire_seconds=290)
        self.addCleanup(self.world.container.config, expire_seconds=3600)
        before = len(self.fetches())
        self.assertStarted(self.function(**self.env()), count=2)
        self.assertEqual(len(self.fetches()) - before, 2)

    def test_concurrent_invocations_share_one_fetch(self):
        self.world.container.config(delay=1.0)
        self.addCleanup(self.world.container.config, delay=0)
        fn = self.function(**self.env())
        before = len(self.fetches())
        client = fn.connect(timeout=60)
        seqs = [client.send_invoke(payload=EVENT, deadline=rpc.deadline_after(30))
                for _ in range(5)]
        for s in seqs:
            reply = client.wait(s)
            self.assertIsNone(reply.body["Error"], reply.body["Error"])
        self.assertEqual(len(self.fetches()) - before, 1)
        self.assertEqual(len(self.world.standin.requests()), 5)

    def test_error_answer(self):
        # In the default chain the endpoint's error is hidden; as a role's
        # credential_source it is shown.
        self.assertFails(self.function(**self.env(AWS_CONTAINER_AUTHORIZATION_TOKEN="Bearer no")),
                         NO_PROVIDERS)
        fn = self.function(**self.role_env(AWS_CONTAINER_AUTHORIZATION_TOKEN="Bearer no"))
        self.assertFails(fn, "CredentialsEndpointError: failed to load credentials\ncaused by: "
                             "AccessDenied: authorization token is invalid")

    def test_endpoint_that_hangs_fails_within_its_bounds(self):
        self.world.container.config(mode="hang")
        self.addCleanup(self.world.container.config, mode="ok")
        start = time.monotonic()
        self.assertFails(self.function(**self.role_env()),
                         "CredentialsEndpointError: failed to load credentials\ncaused by: Get "
                         "http://169.254.170.2%s: " % CONTAINER_PATH, prefix=True)
        self.assertLess(time.monotonic() - start, 15)

    def test_huge_answer(self):
        self.world.container.config(mode="huge")
        self.addCleanup(self.world.container.config, mode="ok")
        err = self.assertFails(self.function(**self.role_env()),
                               "CredentialsEndpointError: failed to load credentials\ncaused by: ",
                               prefix=True)
        self.assertLess(len(err["Message"]), 1000)

    def test_endpoint_down(self):
        env = dict(AWS_CONTAINER_CREDENTIALS_FULL_URI="http://127.0.0.1:1/creds")
        self.assertFails(self.function(**env), NO_PROVIDERS)
        self.assertFails(self.function(**self.role_env(**env)),
                         "CredentialsEndpointError: failed to load credentials\ncaused by: "
                         "Get http://127.0.0.1:1/creds: ", prefix=True)


class ContainerOverHttps(Base):
    def test_full_uri_verified_against_the_bundle(self):
        """An https container endpoint whose certificate comes from the bundle's CA: the
        bundle is the only root set of every request the function makes."""
        peer = CredPeer("container", "--path", "/creds", "--auth", AUTH,
                        "--cert", self.world.local_cert, "--key", self.world.local_key)
        self.addCleanup(peer.stop)
        fn = self.function(AWS_CONTAINER_CREDENTIALS_FULL_URI="https://127.0.0.1:%d/creds"
                           % peer.port, AWS_CONTAINER_AUTHORIZATION_TOKEN=AUTH)
        self.assertStarted(fn)
        got = [r for r in peer.log() if r["method"] == "GET"]
        self.assertEqual(len(got), 1)
        self.assertEqual(header(got[0]["headers"], "Authorization"), AUTH)
        self.assertUserAgent(got)


@unittest.skipUnless(NETNS, "link-local addresses need a network namespace: " + NETNS_REFUSED)
class ConnectingStep(Base):
    """A connecting step that fails is tried again, to four attempts, whether it is the
    proxy's or the endpoint's. In the namespace no name resolves and no address but its
    own is reachable, and both fail at once."""

    def test_retried_through_a_proxy_as_directly(self):
        cases = [("http://proxy.invalid:3128", "proxyconnect tcp: dial tcp: lookup"),
                 ("http://10.255.0.1:3128", "proxyconnect tcp: dial tcp 10.255.0.1:3128: "),
                 (None, "dial tcp: lookup")]
        for proxy, cause in cases:
            with self.subTest(proxy=proxy):
                sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self.addCleanup(sock.close)
                sock.bind(("127.0.0.1", 0))
                sock.settimeout(10)
                fn = self.function(AWS_ACCESS_KEY_ID=peers.ACCESS_KEY,
                                   AWS_SECRET_ACCESS_KEY=peers.SECRET_KEY,
                                   HTTPS_PROXY=proxy, HTTP_PROXY=None,
                                   AWS_CSM_ENABLED="true",
                                   AWS_CSM_PORT=str(sock.getsockname()[1]))
                self.assertFails(fn, SEND_FAILED + cause, prefix=True)
                records = [json.loads(sock.recv(65536)) for _ in range(5)]
                self.assertEqual([r["Type"] for r in records], ["ApiCallAttempt"] * 4 + ["ApiCall"])
                self.assertEqual(records[-1]["AttemptCount"], 4)
                self.assertEqual(records[-1]["MaxRetriesExceeded"], 1)


@unittest.skipUnless(NETNS, "link-local addresses need a network namespace: " + NETNS_REFUSED)
class InstanceMetadata(Base):
    def env(self, **extra):
        e = {"AWS_EC2_METADATA_DISABLED": None}
        e.update(extra)
        return e

    def test_started_with_the_session_token(self):
        before = len(self.world.imds.log())
        self.assertStarted(self.function(**self.env()), count=2)
        log = self.world.imds.log()[before:]
        self.assertEqual([(r["method"], r["path"]) for r in log],
                         [("PUT", "/latest/api/token"),
                          ("GET", "/latest/meta-data/iam/security-credentials/"),
                          ("GET", "/latest/meta-data/iam/security-credentials/instance-role")])
        self.assertEqual(header(log[0]["headers"], "X-aws-ec2-metadata-token-ttl-seconds"),
                         "21600")
        self.assertIsNotNone(header(log[1]["headers"], "X-aws-ec2-metadata-token"))
        self.assertUserAgent(log)

    def test_token_failures_fall_back_except_a_400(self):
        """A token request that fails in any way but a 400 answer leaves the service
        asked without a token; a 400 answer ends the fetch."""
        self.world.imds.config(require_token=False)
        self.addCleanup(self.world.imds.config, token="ok", require_token=True)
        for answer in ("401", "403", "404", "405", "500", "hang", "400"):
            with self.subTest(token=answer):
                self.world.standin.clear()
                self.world.imds.config(token=answer)
                before = len(self.world.imds.log())
                fn = self.function(**self.env())
                if answer == "400":
                    self.assertFails(fn, NO_PROVIDERS)
                    log = self.world.imds.log()[before:]
                    self.assertEqual([r["method"] for r in log], ["PUT"])
                    continue
                self.assertStarted(fn)
                log = self.world.imds.log()[before:]
                gets = [r for r in log if r["method"] == "GET"]
                self.assertEqual([r["path"] for r in gets],
                                 ["/latest/meta-data/iam/security-credentials/",
                                  "/latest/meta-data/iam/security-credentials/instance-role"])
                for r in gets:
                    self.assertIsNone(header(r["headers"], "X-aws-ec2-metadata-token"))

    def test_token_400_as_a_role_source(self):
        self.world.imds.config(token="400")
        self.addCleanup(self.world.imds.config, token="ok")
        cfg = self.write("config", "[default]\nrole_arn = %s\ncredential_source = "
                                   "Ec2InstanceMetadata\n" % ROLE)
        fn = self.function(AWS_SDK_LOAD_CONFIG="1", AWS_CONFIG_FILE=cfg, **self.env())
        self.assertFails(fn, "EC2MetadataError: failed to get the metadata session token\n"
                             "caused by: status 400 Bad Request")

    def test_disabled_gives_no_providers(self):
        before = len(self.world.imds.log())
        self.assertFails(self.function(AWS_EC2_METADATA_DISABLED="TRUE"), NO_PROVIDERS)
        self.assertEqual(len(self.world.imds.log()), before)

    def test_failing_service_gives_no_providers(self):
        self.world.imds.config(mode="error")
        self.addCleanup(self.world.imds.config, mode="ok")
        self.assertFails(self.function(**self.env()), NO_PROVIDERS)

    def test_role_source_names_its_own_error(self):
        self.world.imds.config(mode="error")
        self.addCleanup(self.world.imds.config, mode="ok")
        cfg = self.write("config", "[default]\nrole_arn = %s\ncredential_source = "
                                   "Ec2InstanceMetadata\n" % ROLE)
        fn = self.function(AWS_SDK_LOAD_CONFIG="1", AWS_CONFIG_FILE=cfg, **self.env())
        self.assertFails(fn, "EC2RoleRequestError: failed to get instance-role EC2 instance role "
                             "credentials\ncaused by: AssumeRoleUnauthorizedAccess: EC2 cannot "
                             "assume the role")


class Monitoring(Base):
    def test_datagrams_of_a_retried_call(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.bind(("127.0.0.1", 0))
        sock.settimeout(10)
        fn = self.function(AWS_ACCESS_KEY_ID=peers.ACCESS_KEY,
                           AWS_SECRET_ACCESS_KEY=peers.SECRET_KEY,
                           AWS_SESSION_TOKEN=None,
                           AWS_CSM_ENABLED="true", AWS_CSM_PORT=str(sock.getsockname()[1]),
                           AWS_CSM_CLIENT_ID="e2e-client")
        self.world.standin.script({"status": 500, "request_id": "e2e-rid-500",
                                   "headers": [["x-amz-id-2", "e2e-id-2"]]},
                                  {"request_id": "e2e-rid-200"})
        reply = self.invoke(fn)
        self.assertIsNone(reply.body["Error"])
        records = [json.loads(sock.recv(65536)) for _ in range(3)]
        attempts = [r for r in records if r["Type"] == "ApiCallAttempt"]
        calls = [r for r in records if r["Type"] == "ApiCall"]
        self.assertEqual((len(attempts), len(calls)), (2, 1))
        self.assertEqual([a["HttpStatusCode"] for a in attempts], [500, 200])
        # Each request ID header under its own key.
        self.assertEqual([a.get("XAmznRequestId") for a in attempts],
                         ["e2e-rid-500", "e2e-rid-200"])
        self.assertEqual([a.get("XAmzId2") for a in attempts], ["e2e-id-2", None])
        self.assertEqual([a.get("XAmzRequestId") for a in attempts], [None, None])
        for r in records:
            self.assertEqual((r["Version"], r["ClientId"], r["Service"], r["Api"], r["Region"]),
                             (1, "e2e-client", "SFN", "StartExecution", peers.REGION))
            self.assertIsInstance(r["Timestamp"], int)
            self.assertIn("UserAgent", r)
        for a in attempts:
            self.assertEqual(a["Fqdn"], peers.host_for(peers.REGION))
            self.assertEqual(a["AccessKey"], peers.ACCESS_KEY)
            self.assertIsInstance(a["AttemptLatency"], int)
        (call,) = calls
        self.assertEqual((call["AttemptCount"], call["FinalHttpStatusCode"],
                          call["MaxRetriesExceeded"]), (2, 200, 0))
        for r in records:
            text = json.dumps(r)
            self.assertNotIn(peers.SECRET_KEY, text)
        self.assertEqual(fn.stdout().count("Enabling CSM"), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
