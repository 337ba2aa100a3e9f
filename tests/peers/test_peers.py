#!/usr/bin/python3
"""Checks that the test peers do what README.md says, with clients of their
own: the openssl command line, Python's ssl, http.client and h2."""

import base64
import gzip
import http.client
import json
import os
import queue
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

import h2.settings
import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame,
                              PingFrame, RstStreamFrame, SettingsFrame, WindowUpdateFrame)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import certs  # noqa: E402

PYTHON = "/usr/bin/python3"
WAIT = 10  # seconds: a generous bound for anything that should happen now
QUIET = 0.5  # seconds of silence that show that nothing is coming


class Peer:
    """A peer process: its port, and its stdout lines after the PORT line."""

    def __init__(self, *argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.lines.get(timeout=WAIT)
        assert first and first.startswith("PORT "), first
        self.port = int(first.split()[1])

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def record(self, kind):
        """The next log line of this kind, as JSON."""
        while True:
            line = self.lines.get(timeout=WAIT)
            if line is None:
                raise EOFError("peer ended")
            if line.startswith(kind + " "):
                return json.loads(line[len(kind) + 1:])

    def control(self, obj):
        self.proc.stdin.write(json.dumps(obj) + "\n")
        self.proc.stdin.flush()
        return self.record("OK")

    def drain(self):
        """Drops the lines printed so far (what earlier tests left behind)."""
        while True:
            try:
                if self.lines.get_nowait() is None:
                    self.lines.put(None)
                    return
            except queue.Empty:
                return

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


def node_peer(*args):
    return Peer("node", os.path.join(HERE, "https_peer.js"), *args)


def python_peer(script, *args):
    return Peer(PYTHON, os.path.join(HERE, script), *args)


def closed_port():
    """A bound socket that does not listen: connecting to its port is refused
    for as long as it is kept."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    return sock


def header(record, name):
    values = [v for k, v in record["headers"] if k.lower() == name.lower()]
    return values[0] if values else None


class PeerCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.certs = certs.make(cls.tmp.name)
        cls.peers = []

    @classmethod
    def tearDownClass(cls):
        for peer in cls.peers:
            peer.stop()
        cls.tmp.cleanup()

    def setUp(self):
        for peer in self.peers:
            peer.drain()

    @classmethod
    def keep(cls, peer):
        cls.peers.append(peer)
        return peer

    def tls_context(self, alpn=None):
        ctx = ssl.create_default_context(cafile=self.certs["ca"])
        if alpn:
            ctx.set_alpn_protocols(alpn)
        return ctx

    def tls_socket(self, port, alpn=None, name="localhost", timeout=WAIT):
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        return self.tls_context(alpn).wrap_socket(raw, server_hostname=name)


class Certificates(unittest.TestCase):
    """Each certificate verifies, or fails, as its name says."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.paths = certs.make(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def verify(self, leaf, *extra, ca="ca", untrusted=None):
        args = ["openssl", "verify", "-CAfile", self.paths[ca]]
        if untrusted:
            args += ["-untrusted", self.paths[untrusted]]
        proc = subprocess.run(args + list(extra) + [self.paths[leaf]], capture_output=True,
                              text=True)
        return proc.returncode == 0, proc.stdout + proc.stderr

    def test_chains(self):
        cases = [  # leaf, untrusted intermediates, verifies, text of the failure
            ("good", None, True, ""),
            ("chain", "inter", True, ""),
            ("chain", None, False, "unable to get local issuer certificate"),
            ("untrusted", None, False, "unable to get local issuer certificate"),
            ("expired", None, False, "certificate has expired"),
            ("notyet", None, False, "certificate is not yet valid"),
            ("proxy", None, True, ""),
            ("nousage", None, True, ""),
            ("kucertsign", None, False, "unsuitable certificate purpose"),
            ("clientauth", None, False, "unsuitable certificate purpose"),
            ("chainclient", "interclient", False, "unsuitable certificate purpose"),
        ]
        for leaf, untrusted, ok, text in cases:
            with self.subTest(leaf=leaf, untrusted=untrusted):
                verified, output = self.verify(leaf, "-purpose", "sslserver", untrusted=untrusted)
                self.assertEqual(verified, ok, output)
                self.assertIn(text, output)
        self.assertTrue(self.verify("untrusted", ca="ca2")[0])

    def test_names(self):
        cases = [  # leaf, option, name, matches
            ("good", "-verify_hostname", "localhost", True),
            ("good", "-verify_ip", "127.0.0.1", True),
            ("wrongname", "-verify_hostname", "localhost", False),
            ("wrongname", "-verify_hostname", "other.example.test", True),
            ("iponly", "-verify_ip", "127.0.0.1", True),
            ("iponly", "-verify_hostname", "localhost", False),
            ("cnonly", "-verify_hostname", "localhost", True),
            ("cnonly", "-verify_ip", "127.0.0.1", False),
            ("cnbutsan", "-verify_hostname", "localhost", False),
            ("wildcard", "-verify_hostname", "a.example.test", True),
            ("wildcard", "-verify_hostname", "a.b.example.test", False),
            ("wildcard", "-verify_hostname", "example.test", False),
            ("multi", "-verify_hostname", "two.example.test", True),
            ("multi", "-verify_hostname", "localhost", False),
            ("nonames", "-verify_hostname", "localhost", False),
            ("proxy", "-verify_hostname", "localhost", True),
        ]
        for leaf, option, name, ok in cases:
            with self.subTest(leaf=leaf, name=name):
                self.assertEqual(self.verify(leaf, option, name)[0], ok)

    def test_subjects_and_extensions(self):
        def text(leaf):
            return subprocess.run(["openssl", "x509", "-noout", "-text", "-in", self.paths[leaf]],
                                  capture_output=True, text=True, check=True).stdout

        for leaf in ("cnonly", "cndot", "badcn", "nonames"):
            self.assertNotIn("Subject Alternative Name", text(leaf), leaf)
        self.assertIn("CN = localhost.\n", text("cndot"))
        self.assertIn("CN = -badcn.invalid\n", text("badcn"))
        self.assertIn("Key Usage: critical\n                Certificate Sign\n",
                      text("kucertsign"))
        for leaf in ("kucertsign", "nousage"):
            self.assertNotIn("Extended Key Usage", text(leaf), leaf)
        self.assertNotIn("Key Usage", text("nousage"))
        self.assertIn("Extended Key Usage: \n                TLS Web Client Authentication\n",
                      text("interclient"))
        self.assertNotIn("CN =", text("nonames").split("Subject:")[1].splitlines()[0])
        self.assertIn("DNS:one.example.test, DNS:two.example.test, DNS:three.example.test",
                      text("multi"))

    def pem_blocks(self, name):
        with open(self.paths[name]) as f:
            body = f.read()
        return [b.split("-----END")[0] for b in body.split("-----BEGIN ")[1:]]

    def readable_certificates(self, name):
        count = 0
        for block in self.pem_blocks(name):
            kind, _, content = block.partition("-----\n")
            if kind != "CERTIFICATE" or ":" in content:
                continue
            pem = "-----BEGIN CERTIFICATE-----\n%s-----END CERTIFICATE-----\n" % content
            proc = subprocess.run(["openssl", "x509", "-noout"], input=pem, capture_output=True,
                                  text=True)
            count += proc.returncode == 0
        return count

    def test_bundles(self):
        self.assertEqual(len(self.pem_blocks("bundle")), 4)
        self.assertEqual(self.readable_certificates("bundle"), 1)
        self.assertEqual(self.readable_certificates("junk"), 0)
        self.assertEqual(self.readable_certificates("both-cas"), 2)


class H2Client:
    """A small HTTP/2 client over a TLS socket, on python3-h2's frame and HPACK
    layers (its connection state machine refuses frames after a GOAWAY that
    HTTP/2 allows). Every frame received is kept as an event dict."""

    PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

    def __init__(self, sock, settings=None, window_increment=0):
        self.sock = sock
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder(max_header_list_size=1 << 30)
        self.next_stream = 1
        self.buf = bytearray()
        self.block = None  # (stream, end_stream, bytes) while CONTINUATION frames come
        self.events = []
        self.closed = False
        out = self.PREFACE + SettingsFrame(0, settings=dict(settings or {})).serialize()
        if window_increment:
            out += WindowUpdateFrame(0, window_increment=window_increment).serialize()
        sock.sendall(out)

    def request(self, path, method="GET", body=b"", extra=()):
        stream = self.next_stream
        self.next_stream += 2
        block = self.encoder.encode([(":method", method), (":path", path), (":scheme", "https"),
                                     (":authority", "localhost")] + list(extra))
        # Frames of at most 16384 bytes: HEADERS, then CONTINUATION frames.
        pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)] or [b""]
        out = b""
        for i, piece in enumerate(pieces):
            flags = ["END_HEADERS"] if i == len(pieces) - 1 else []
            if i == 0:
                out += HeadersFrame(stream, data=piece,
                                    flags=flags + ([] if body else ["END_STREAM"])).serialize()
            else:
                out += ContinuationFrame(stream, data=piece, flags=flags).serialize()
        if body:
            out += DataFrame(stream, data=body, flags=["END_STREAM"]).serialize()
        self.sock.sendall(out)
        return stream

    def _handle(self, frame):
        send = b""
        if isinstance(frame, SettingsFrame) and "ACK" not in frame.flags:
            send = SettingsFrame(0, flags=["ACK"]).serialize()
            self.events.append({"type": "settings", "settings": dict(frame.settings)})
        elif isinstance(frame, PingFrame) and "ACK" not in frame.flags:
            send = PingFrame(0, opaque_data=frame.opaque_data, flags=["ACK"]).serialize()
        elif isinstance(frame, DataFrame):
            self.events.append({"type": "data", "stream": frame.stream_id, "data": frame.data,
                                "end": "END_STREAM" in frame.flags})
            if frame.flow_controlled_length:
                for stream in (0, frame.stream_id):
                    send += WindowUpdateFrame(
                        stream, window_increment=frame.flow_controlled_length).serialize()
        elif isinstance(frame, HeadersFrame):
            self.block = (frame.stream_id, "END_STREAM" in frame.flags, frame.data)
        elif isinstance(frame, ContinuationFrame):
            stream, end, data = self.block
            self.block = (stream, end, data + frame.data)
        elif isinstance(frame, RstStreamFrame):
            self.events.append({"type": "rst", "stream": frame.stream_id,
                                "code": frame.error_code})
        elif isinstance(frame, GoAwayFrame):
            self.events.append({"type": "goaway", "last": frame.last_stream_id,
                                "code": frame.error_code})
        if isinstance(frame, (HeadersFrame, ContinuationFrame)) and "END_HEADERS" in frame.flags:
            stream, end, data = self.block
            self.block = None
            headers = [(k.decode(), v.decode()) for k, v in self.decoder.decode(data, raw=True)]
            self.events.append({"type": "headers", "stream": stream, "headers": headers,
                                "end": end})
        if send:
            try:
                self.sock.sendall(send)
            except OSError:
                pass  # acknowledgements to a peer that has gone: reading shows the end

    def read(self, until):
        """Reads frames until `until(events)` is true or the connection ends."""
        while not self.closed and not until(self.events):
            data = self.sock.recv(1 << 20)
            if not data:
                self.closed = True
            self.buf += data
            view = memoryview(self.buf)
            at = 0
            while len(self.buf) - at >= 9:
                frame, length = Frame.parse_frame_header(view[at:at + 9])
                if len(self.buf) - at < 9 + length:
                    break
                frame.parse_body(view[at + 9:at + 9 + length])
                at += 9 + length
                self._handle(frame)
            view.release()
            del self.buf[:at]
        return self.events

    def answer(self, stream):
        """The answer's headers and body; reads until the stream ends, is reset,
        is left out by a GOAWAY, or the connection ends."""
        def ended(events):
            for e in events:
                if e.get("stream") == stream and (e.get("end") or e["type"] == "rst"):
                    return True
                if e["type"] == "goaway" and e["last"] < stream:
                    return True
            return False

        self.read(ended)
        return self.received(stream)

    def received(self, stream):
        """The headers and body received so far on a stream."""
        headers, body = {}, b""
        for e in self.events:
            if e.get("stream") == stream and e["type"] == "headers":
                headers.update(e["headers"])
            elif e.get("stream") == stream and e["type"] == "data":
                body += e["data"]
        return headers, body

    def goaways(self):
        """The distinct GOAWAY frames (node may repeat one when it closes)."""
        found = []
        for e in self.events:
            if e["type"] == "goaway" and (e["code"], e["last"]) not in found:
                found.append((e["code"], e["last"]))
        return found

    def resets(self, stream):
        return [e["code"] for e in self.events if e["type"] == "rst" and e["stream"] == stream]


class HttpsPeer(PeerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tls = cls.keep(node_peer("--cert", cls.certs["good"], "--key", cls.certs["key"]))
        cls.plain = cls.keep(node_peer("--mode", "plain"))

    def h1(self, path, method="GET", body=None, headers=None, alpn=None, peer=None):
        peer = peer or self.tls
        conn = http.client.HTTPSConnection("localhost", peer.port, timeout=WAIT,
                                           context=self.tls_context(alpn))
        conn.request(method, path, body=body, headers=headers or {})
        answer = conn.getresponse()
        return answer, answer.read(), peer.record("REQ")

    def test_h2_is_negotiated_and_recorded(self):
        settings = {h2.settings.SettingCodes.ENABLE_PUSH: 0,
                    h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 22,
                    h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE: 10 << 20}
        sock = self.tls_socket(self.tls.port, ["h2", "http/1.1"])
        self.assertEqual(sock.selected_alpn_protocol(), "h2")
        client = H2Client(sock, settings, window_increment=1 << 30)
        stream = client.request("/echo?x=1", "POST", b"posted body",
                                [("x-first", "1"), ("x-second", "2")])
        headers, body = client.answer(stream)
        self.assertEqual(headers[":status"], "200")
        conn = self.tls.record("CONN")
        rec = self.tls.record("REQ")
        self.assertEqual(json.loads(body)["seq"], rec["seq"])
        self.assertEqual(conn["hello"]["alpn"], ["h2", "http/1.1"])
        self.assertEqual(conn["hello"]["sni"], "localhost")
        self.assertEqual((rec["alpn"], rec["http_version"]), ("h2", "2.0"))
        self.assertEqual(rec["offered"]["alpn"], ["h2", "http/1.1"])
        self.assertIn(rec["tls_version"], ("TLSv1.2", "TLSv1.3"))
        self.assertEqual(rec["sni"], "localhost")
        self.assertEqual(rec["method"], "POST")
        self.assertEqual(rec["body"], "posted body")
        self.assertEqual([k for k, _ in rec["headers"]],
                         [":method", ":path", ":scheme", ":authority", "x-first", "x-second"])
        self.assertEqual(rec["h2_settings"]["enablePush"], False)
        self.assertEqual(rec["h2_settings"]["initialWindowSize"], 1 << 22)
        self.assertEqual(rec["h2_settings"]["maxHeaderListSize"], 10 << 20)
        self.assertEqual(rec["h2_connection_window"], 65535 + (1 << 30))
        sock.close()

    def test_h1_without_alpn_and_tls_limits(self):
        ctx = self.tls_context()
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        conn = http.client.HTTPSConnection("127.0.0.1", self.tls.port, timeout=WAIT, context=ctx)
        conn.request("PUT", "/echo", body=b"\x00\xff", headers={"X-B": "b", "X-A": "a"})
        conn.getresponse().read()
        conn.request("GET", "/echo")
        conn.getresponse().read()
        first, second = self.tls.record("REQ"), self.tls.record("REQ")
        self.assertIsNone(first["alpn"])
        self.assertIsNone(first["offered"]["alpn"])
        self.assertIsNone(first["sni"])  # no server name for an IP address
        self.assertEqual(first["tls_version"], "TLSv1.2")
        self.assertNotIn("TLSv1.3", first["offered"]["versions"])
        self.assertEqual(first["http_version"], "1.1")
        self.assertNotIn("body", first)  # not UTF-8: only base64
        self.assertEqual(base64.b64decode(first["body_b64"]), b"\x00\xff")
        self.assertEqual([k for k, _ in first["headers"]][-2:], ["X-B", "X-A"])
        self.assertEqual((second["conn"], second["conn_request"]), (first["conn"], 2))

    def test_answers(self):
        answer, body, _ = self.h1("/answer?status=201&reason=Made+it&header=X-One:1&body=hi")
        self.assertEqual((answer.status, answer.reason, body), (201, "Made it", b"hi"))
        self.assertEqual(answer.getheader("X-One"), "1")
        answer, body, _ = self.h1("/answer?size=100000")
        self.assertEqual(body, b"x" * 100000)

    def test_gzip(self):
        answer, body, _ = self.h1("/gzip?body=squeezed")
        self.assertEqual(answer.getheader("Content-Encoding"), "gzip")
        self.assertEqual(gzip.decompress(body), b"squeezed")
        answer, body, _ = self.h1("/gzip-corrupt")
        self.assertEqual(answer.getheader("Content-Encoding"), "gzip")
        with self.assertRaises(Exception):
            gzip.decompress(body)

    def test_stream(self):
        answer, body, _ = self.h1("/stream?body=head&text=ab&count=3")
        self.assertEqual(answer.getheader("Transfer-Encoding"), "chunked")
        self.assertEqual(body, b"headababab")
        answer, body, _ = self.h1("/stream?body=%7B%7D&zeros=1048576&count=3&gzip=1")
        self.assertEqual(answer.getheader("Content-Encoding"), "gzip")
        self.assertLess(len(body), 10000)
        self.assertEqual(gzip.decompress(body), b"{}" + bytes(3 << 20))
        # Without a count the body goes on as long as the client reads.
        conn = http.client.HTTPSConnection("localhost", self.tls.port, timeout=WAIT,
                                           context=self.tls_context(None))
        conn.request("GET", "/stream?text=0123456789")
        answer = conn.getresponse()
        self.assertEqual(answer.read(4 << 20), (b"0123456789" * ((4 << 20) // 10 + 1))[:4 << 20])
        answer.close()
        conn.close()
        self.tls.record("REQ")

    def test_redirects(self):
        cases = [  # path, status, location
            ("/redirect/301?to=/next", 301, "/next"),
            ("/redirect/307?to=https://127.0.0.1:1/x", 307, "https://127.0.0.1:1/x"),
            ("/redirect/308", 308, None),
            ("/redirect/303?to=%25zz", 303, "%zz"),
            ("/redirect-chain/3?code=307", 307, "/redirect-chain/2?code=307"),
            ("/redirect-chain/1", 302, "/redirect-chain/0?code=302"),
            ("/redirect-chain/0", 200, None),
        ]
        for path, status, location in cases:
            with self.subTest(path=path):
                answer, _, _ = self.h1(path)
                self.assertEqual(answer.status, status)
                self.assertEqual(answer.getheader("Location"), location)

    def test_times_limits_a_fault(self):
        answer, _, _ = self.h1("/answer?status=500&times=2")
        self.assertEqual(answer.status, 500)
        answer, _, _ = self.h1("/answer?status=500&times=2")
        self.assertEqual(answer.status, 500)
        answer, _, _ = self.h1("/answer?status=500&times=2")
        self.assertEqual(answer.status, 200)

    def test_default_behaviour_by_control_line(self):
        self.plain.control({"default": "/answer?status=503"})
        try:
            conn = http.client.HTTPConnection("127.0.0.1", self.plain.port, timeout=WAIT)
            conn.request("GET", "/any/path")
            self.assertEqual(conn.getresponse().status, 503)
            self.assertEqual(self.plain.record("REQ")["path"], "/any/path")
        finally:
            self.plain.control({"default": "/echo"})

    def test_log_endpoint(self):
        self.h1("/echo?logged")
        conn = http.client.HTTPSConnection("localhost", self.tls.port, timeout=WAIT,
                                           context=self.tls_context())
        conn.request("GET", "/__log")
        logged = json.loads(conn.getresponse().read())
        self.assertIn("/echo?logged", [r["path"] for r in logged])
        self.assertNotIn("/__log", [r["path"] for r in logged])

    def raw_h1(self, path, timeout=WAIT, tls=True):
        """Sends a request and reads what comes back until the end or a time-out."""
        if tls:
            sock = self.tls_socket(self.tls.port, timeout=timeout)
        else:
            sock = socket.create_connection(("127.0.0.1", self.plain.port), timeout=timeout)
        sock.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path).encode())
        data = b""
        try:
            while True:
                chunk = sock.recv(1 << 20)
                if not chunk:
                    return data, "closed"
                data += chunk
        except socket.timeout:
            return data, "timeout"
        except ConnectionResetError:
            return data, "reset"
        finally:
            sock.close()
            (self.tls if tls else self.plain).record("REQ")

    def test_connection_faults_h1(self):
        # Python's TLS layer reports a reset as an end: the TCP difference shows in plain mode.
        cases = [  # path, over TLS, how the connection ends
            ("/reset", False, "reset"),
            ("/close", False, "closed"),
            ("/reset", True, "closed"),
            ("/close", True, "closed"),
        ]
        for path, tls, end in cases:
            with self.subTest(path=path, tls=tls):
                self.assertEqual(self.raw_h1(path, tls=tls), (b"", end))
        data, end = self.raw_h1("/garbage")
        self.assertTrue(data.startswith(b"SSH-2.0-this is not HTTP"))
        self.assertEqual(self.raw_h1("/raw-answer?text=HTTP/1.1%20%20200%20OK%0D%0AX:%20y%0D%0A"),
                         (b"HTTP/1.1  200 OK\r\nX: y\r\n", "closed"))
        data, end = self.raw_h1("/truncated?length=100&send=10")
        self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertIn(b"content-length: 100\r\n", data.lower())
        self.assertTrue(data.endswith(b"\r\n\r\n" + b"t" * 10))
        self.assertEqual(end, "closed")
        data, end = self.raw_h1("/stall", timeout=QUIET)
        self.assertEqual((data, end), (b"", "timeout"))
        data, end = self.raw_h1("/stall-body", timeout=QUIET)
        self.assertTrue(data.endswith(b"\r\n\r\npartial"))
        self.assertEqual(end, "timeout")

    def test_header_blocks_h1(self):
        data, _ = self.raw_h1("/big-headers")
        head = data.split(b"\r\n\r\n")[0]
        self.assertGreater(len(head), 10 << 20)
        self.assertTrue(all(len(line) < 9000 for line in head.split(b"\r\n")))
        data, _ = self.raw_h1("/huge-header?size=200000")
        lines = data.split(b"\r\n\r\n")[0].split(b"\r\n")
        self.assertIn(b"x-huge: " + b"h" * 200000, lines)

    def h2_connection(self, peer=None, settings=None):
        sock = self.tls_socket((peer or self.tls).port, ["h2"])
        return sock, H2Client(sock, settings)

    def test_h2_stream_faults(self):
        for path, code in [("/refused", 7), ("/rst-stream?code=8", 8), ("/rst-stream", 2)]:
            with self.subTest(path=path):
                sock, client = self.h2_connection()
                stream = client.request(path)
                self.assertEqual(client.answer(stream), ({}, b""))
                self.assertEqual(client.resets(stream), [code])
                self.tls.record("REQ")
                sock.close()

    def test_h2_goaway(self):
        # Announced first, then this stream is answered.
        sock, client = self.h2_connection()
        headers, _ = client.answer(client.request("/goaway"))
        self.assertEqual(headers[":status"], "200")
        client.read(lambda evs: False)
        self.assertEqual(client.goaways(), [(0, 1)])
        self.assertEqual([e["type"] for e in client.events if e["type"] != "settings"][:2],
                         ["goaway", "headers"])
        sock.close()

        sock, client = self.h2_connection()
        client.answer(client.request("/echo"))
        stream = client.request("/goaway-unprocessed")
        self.assertEqual(client.answer(stream), ({}, b""))
        client.read(lambda evs: False)
        self.assertEqual(client.goaways(), [(0, 1)])
        sock.close()

        sock, client = self.h2_connection()
        headers, body = client.answer(client.request("/goaway-midway"))
        self.assertEqual(headers[":status"], "200")
        self.assertEqual(headers["content-length"], "100")
        self.assertEqual(body, b"first half")
        self.assertEqual(client.goaways(), [(2, 1)])
        sock.close()
        for _ in range(4):
            self.tls.record("REQ")

    def test_h2_goaway_after_count(self):
        peer = self.keep(node_peer("--cert", self.certs["good"], "--key", self.certs["key"],
                                   "--goaway-after", "2"))
        sock, client = self.h2_connection(peer)
        first = client.answer(client.request("/echo"))[0]
        self.assertEqual(client.goaways(), [])
        second = client.answer(client.request("/echo"))[0]
        client.read(lambda evs: False)
        self.assertEqual((first[":status"], second[":status"]), ("200", "200"))
        self.assertEqual(client.goaways(), [(0, 3)])
        sock.close()

    def test_h2_faults_on_the_connection(self):
        for path, body in [("/reset", b""), ("/close", b""), ("/truncated", b"t" * 10),
                           ("/stall-body", b"partial")]:
            with self.subTest(path=path):
                sock, client = self.h2_connection()
                if path == "/stall-body":
                    sock.settimeout(QUIET)
                stream = client.request(path)
                try:
                    client.read(lambda evs: False)
                except socket.timeout:
                    pass
                self.assertEqual(client.received(stream)[1], body)
                self.assertFalse([e for e in client.events if e.get("end")])
                self.tls.record("REQ")
                sock.close()

    def test_h2_garbage(self):
        sock, client = self.h2_connection()
        client.request("/garbage")
        with self.assertRaises(ssl.SSLError):
            client.read(lambda evs: False)
        sock.close()
        self.tls.record("REQ")

    def test_h2_big_header_block(self):
        sock, client = self.h2_connection(settings={
            h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE: 64 << 20})
        headers, body = client.answer(client.request("/big-headers"))
        self.assertEqual(body, b"ok")
        self.assertGreater(sum(len(k) + len(v) for k, v in headers.items()), 10 << 20)
        headers, body = client.answer(client.request("/huge-header?size=300000"))
        self.assertEqual(len(headers["x-huge"]), 300000)
        for _ in range(2):
            self.tls.record("REQ")
        sock.close()

    def test_idle_close_and_max_streams(self):
        peer = self.keep(node_peer("--cert", self.certs["good"], "--key", self.certs["key"],
                                   "--idle-close", "300", "--max-streams", "5"))
        sock, client = self.h2_connection(peer)
        client.answer(client.request("/echo"))
        settings = [e["settings"] for e in client.events if e["type"] == "settings"][0]
        self.assertEqual(settings[h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS], 5)
        client.read(lambda evs: False)  # the idle session is closed by the peer
        self.assertTrue(client.closed)
        sock.close()

        conn = http.client.HTTPSConnection("localhost", peer.port, timeout=WAIT,
                                           context=self.tls_context())
        conn.request("GET", "/echo")
        conn.getresponse().read()
        self.assertEqual(conn.sock.recv(1), b"")  # the idle connection is closed
        conn.close()

    def test_no_h2_option(self):
        peer = self.keep(node_peer("--no-h2", "--cert", self.certs["good"], "--key",
                                   self.certs["key"]))
        sock = self.tls_socket(peer.port, ["h2", "http/1.1"])
        self.assertEqual(sock.selected_alpn_protocol(), "http/1.1")
        sock.close()
        self.assertEqual(peer.record("CONN")["hello"]["alpn"], ["h2", "http/1.1"])

    def test_stalled_handshake(self):
        peer = self.keep(node_peer("--mode", "stall-tls"))
        with self.assertRaises(socket.timeout):
            self.tls_socket(peer.port, ["h2"], timeout=QUIET)
        hello = peer.record("CONN")["hello"]
        self.assertEqual((hello["sni"], hello["alpn"]), ("localhost", ["h2"]))

    def test_certificate_choice(self):
        peer = self.keep(node_peer("--cert", self.certs["wrongname"], "--key", self.certs["key"]))
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.tls_socket(peer.port)
        peer = self.keep(node_peer("--cert", self.certs["chain-full"], "--key", self.certs["key"]))
        self.tls_socket(peer.port).close()


class ConnectProxy(PeerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.target = cls.keep(node_peer("--cert", cls.certs["good"], "--key", cls.certs["key"]))
        cls.plain = cls.keep(node_peer("--mode", "plain"))
        cls.proxy = cls.keep(python_peer("connect_proxy.py", "--auth", "user:pa ss"))
        cls.closed = closed_port()

    @classmethod
    def tearDownClass(cls):
        cls.closed.close()
        super().tearDownClass()

    def tunnel_get(self, proxy_headers):
        conn = http.client.HTTPSConnection("127.0.0.1", self.proxy.port, timeout=WAIT,
                                           context=self.tls_context())
        conn.set_tunnel("localhost", self.target.port, headers=proxy_headers)
        conn.request("GET", "/echo", headers={"User-Agent": "product-agent/1"})
        return conn.getresponse()

    def test_connect_with_basic_auth(self):
        token = base64.b64encode(b"user:pa ss").decode()
        answer = self.tunnel_get({"Proxy-Authorization": "Basic " + token})
        self.assertEqual(answer.status, 200)
        connect = self.proxy.record("CONNECT")
        self.assertEqual(connect["line"], "CONNECT localhost:%d HTTP/1.0" % self.target.port)
        self.assertEqual(header(connect, "Proxy-Authorization"), "Basic " + token)
        self.assertIsNone(header(connect, "User-Agent"))
        self.assertEqual((connect["authorized"], connect["answer"]), (True, 200))
        rec = self.target.record("REQ")
        self.assertEqual(header(rec, "User-Agent"), "product-agent/1")
        self.assertIsNone(header(rec, "Proxy-Authorization"))

    def test_connect_without_auth_is_refused(self):
        wrong = "Basic " + base64.b64encode(b"user:x").decode()
        for headers in ({}, {"Proxy-Authorization": wrong}):
            with self.assertRaisesRegex(OSError, "407 Proxy Authentication Required"):
                self.tunnel_get(headers)
            self.assertEqual(self.proxy.record("CONNECT")["answer"], 407)

    def test_forwarding(self):
        sock = socket.create_connection(("127.0.0.1", self.proxy.port), timeout=WAIT)
        token = base64.b64encode(b"user:pa ss").decode()
        sock.sendall(("POST http://127.0.0.1:%d/fwd?q=1 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                      "Proxy-Authorization: Basic %s\r\nContent-Length: 4\r\n\r\nbody"
                      % (self.plain.port, self.plain.port, token)).encode())
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n"), data)
        self.assertIn(b"\r\nConnection: close\r\n", data)
        forward = self.proxy.record("FORWARD")
        self.assertEqual(forward["target"], "http://127.0.0.1:%d/fwd?q=1" % self.plain.port)
        rec = self.plain.record("REQ")
        self.assertEqual((rec["method"], rec["path"], rec["body"]), ("POST", "/fwd?q=1", "body"))
        self.assertIsNone(header(rec, "Proxy-Authorization"))

    def connect_status(self, port):
        sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        target = "127.0.0.1:%d" % self.closed.getsockname()[1]
        sock.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
        data = b""
        while b"\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
        sock.close()
        return data.split(b"\r\n")[0].decode()

    def test_refusals(self):
        cases = [  # options, status line
            (["--refuse", "403", "--reason", "Forbidden by rule"],
             "HTTP/1.1 403 Forbidden by rule"),
            (["--refuse", "503"], "HTTP/1.1 503"),
            ([], "HTTP/1.1 502 Bad Gateway"),  # the target refuses the connection
        ]
        for options, line in cases:
            with self.subTest(options=options):
                proxy = self.keep(python_peer("connect_proxy.py", *options))
                self.assertEqual(self.connect_status(proxy.port), line)

    def test_forwarding_by_map(self):
        proxy = self.keep(python_peer("connect_proxy.py", "--map",
                                      "target.invalid:80=127.0.0.1:%d" % self.plain.port))
        for host, first_line in (("target.invalid", b"HTTP/1.1 200 OK\r\n"),
                                 ("other.invalid", b"HTTP/1.1 502 Bad Gateway\r\n")):
            with self.subTest(host=host):
                sock = socket.create_connection(("127.0.0.1", proxy.port), timeout=WAIT)
                sock.sendall(("GET http://%s/mapped HTTP/1.1\r\nHost: %s\r\n\r\n"
                              % (host, host)).encode())
                data = b""
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                sock.close()
                self.assertTrue(data.startswith(first_line), data)
        self.assertEqual(proxy.record("FORWARD")["routed_to"], "127.0.0.1:%d" % self.plain.port)
        self.assertEqual(proxy.record("FORWARD")["error"], "no route")
        self.assertEqual(self.plain.record("REQ")["path"], "/mapped")

    def test_connect_faults(self):
        def connect(port, hello=b""):
            """Sends CONNECT (and `hello` after the first answer): what comes back, and how
            the connection ends."""
            sock = socket.create_connection(("127.0.0.1", port), timeout=QUIET)
            sock.sendall(b"CONNECT localhost:1 HTTP/1.1\r\nHost: localhost:1\r\n\r\n")
            data, end = b"", "timeout"
            try:
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        end = "closed"
                        break
                    if hello and not data:
                        sock.sendall(hello)
                    data += chunk
            except ConnectionResetError:
                end = "reset"
            except socket.timeout:
                pass
            sock.close()
            return data, end

        ok = b"HTTP/1.1 200 Connection established\r\n\r\n"
        cases = [  # kind, what comes back, how it ends
            ("close", b"", "closed"),
            ("reset", b"", "reset"),
            ("garbage", b"SSH-2.0-this is not HTTP\r\n\r\n", "closed"),
            ("interim", b"HTTP/1.1 100 Continue\r\n\r\n", "timeout"),
            ("silent", b"", "timeout"),
            ("tls-close", ok, "closed"),
            ("tls-reset", ok, "reset"),
            ("tls-alert", ok + bytes([0x15, 3, 3, 0, 2, 2, 0x28]), "closed"),
            ("tls-plain", ok + b"HTTP/1.1 400 Bad Request\r\n", "closed"),
        ]
        for kind, back, end in cases:
            with self.subTest(kind=kind):
                proxy = self.keep(python_peer("connect_proxy.py", "--connect-fault", kind))
                hello = b"\x16\x03\x01 hello" if kind.startswith("tls-") else b""
                data, how = connect(proxy.port, hello)
                self.assertTrue(data.startswith(back), data)
                self.assertEqual(how, end)
                record = proxy.record("CONNECT")
                self.assertEqual(record["fault"], kind)

    def test_tls_listener(self):
        proxy = self.keep(python_peer("connect_proxy.py", "--tls-cert", self.certs["proxy"],
                                      "--tls-key", self.certs["key"]))
        sock = socket.create_connection(("127.0.0.1", proxy.port), timeout=WAIT)
        sock = self.tls_context().wrap_socket(sock, server_hostname="localhost")
        sock.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % self.plain.port)
        self.assertTrue(sock.recv(4096).startswith(b"HTTP/1.1 200"))
        sock.sendall(b"GET /through-tls HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertTrue(sock.recv(4096).startswith(b"HTTP/1.1 200 OK"))
        sock.close()
        connect = proxy.record("CONNECT")
        self.assertEqual((connect["tls"], connect["sni"]), (True, "localhost"))
        self.assertEqual(self.plain.record("REQ")["path"], "/through-tls")


class Socks5Proxy(PeerCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.plain = cls.keep(node_peer("--mode", "plain"))
        cls.open = cls.keep(python_peer("socks5_proxy.py"))
        cls.auth = cls.keep(python_peer("socks5_proxy.py", "--auth", "sam:secret"))

    def recv(self, sock, n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def handshake(self, proxy, methods, address, port, credentials=None):
        sock = socket.create_connection(("127.0.0.1", proxy.port), timeout=WAIT)
        sock.sendall(bytes([5, len(methods)] + methods))
        chosen = self.recv(sock, 2)
        if chosen[1] == 0xFF:
            return sock, chosen, None
        if credentials:
            user, password = credentials
            sock.sendall(bytes([1, len(user)]) + user + bytes([len(password)]) + password)
            status = self.recv(sock, 2)
            if status[1] != 0:
                return sock, chosen, status
        sock.sendall(bytes([5, 1, 0]) + address + struct.pack("!H", port))
        return sock, chosen, self.recv(sock, 10)

    def get_through(self, sock):
        sock.sendall(b"GET /via-socks HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertTrue(self.recv(sock, 12).startswith(b"HTTP/1.1 200"))
        self.assertEqual(self.plain.record("REQ")["path"], "/via-socks")
        sock.close()

    def test_no_auth_with_domain_and_address(self):
        cases = [(b"\x03\x09localhost", "domain", "localhost"),
                 (b"\x01\x7f\x00\x00\x01", "ipv4", "127.0.0.1")]
        for address, atyp, host in cases:
            with self.subTest(atyp=atyp):
                sock, chosen, reply = self.handshake(self.open, [0], address, self.plain.port)
                self.assertEqual((chosen, reply[:2]), (b"\x05\x00", b"\x05\x00"))
                self.get_through(sock)
                rec = self.open.record("SOCKS")
                self.assertEqual((rec["atyp"], rec["host"], rec["port"]),
                                 (atyp, host, self.plain.port))

    def test_user_and_password(self):
        sock, chosen, reply = self.handshake(self.auth, [0, 2], b"\x03\x09localhost",
                                             self.plain.port, (b"sam", b"secret"))
        self.assertEqual((chosen, reply[:2]), (b"\x05\x02", b"\x05\x00"))
        self.get_through(sock)
        rec = self.auth.record("SOCKS")
        self.assertEqual((rec["user"], rec["auth_ok"], rec["atyp"]), ("sam", True, "domain"))

        sock, _, status = self.handshake(self.auth, [2], b"", 0, (b"sam", b"wrong"))
        self.assertEqual(status, b"\x01\x01")
        sock.close()
        self.assertFalse(self.auth.record("SOCKS")["auth_ok"])

        sock, chosen, _ = self.handshake(self.auth, [0], b"", 0)
        self.assertEqual(chosen, b"\x05\xff")
        sock.close()
        self.assertEqual(self.auth.record("SOCKS")["method"], 255)

    def test_mapped_names(self):
        routed = python_peer("socks5_proxy.py", "--map",
                             "nowhere.invalid:443=127.0.0.1:%d" % self.plain.port)
        try:
            sock, _, reply = self.handshake(routed, [0], b"\x03\x0fnowhere.invalid", 443)
            self.assertEqual(reply[:2], b"\x05\x00")
            self.get_through(sock)
            rec = routed.record("SOCKS")
            self.assertEqual((rec["host"], rec["routed_to"]),
                             ("nowhere.invalid", "127.0.0.1:%d" % self.plain.port))
            # Targets without a route are never dialled.
            sock, _, reply = self.handshake(routed, [0], b"\x03\x09localhost", self.plain.port)
            self.assertEqual(reply[:2], b"\x05\x04")
            sock.close()
            self.assertEqual(routed.record("SOCKS")["error"], "no route")
        finally:
            routed.stop()

    def test_greeting_and_preferred_method(self):
        preferring = python_peer("socks5_proxy.py", "--prefer", "1")
        try:
            # Offered: the preferred method wins, and the proxy closes.
            sock = socket.create_connection(("127.0.0.1", preferring.port), timeout=WAIT)
            sock.sendall(bytes([5, 3, 0, 1, 2]))
            self.assertEqual(self.recv(sock, 3), b"\x05\x01")
            sock.close()
            rec = preferring.record("SOCKS")
            self.assertEqual((rec["greeting"], rec["method"]), ("0503000102", 1))
            # Not offered: the proxy goes on as without the option.
            sock, chosen, reply = self.handshake(preferring, [0], b"\x03\x09localhost",
                                                 self.plain.port)
            self.assertEqual((chosen, reply[:2]), (b"\x05\x00", b"\x05\x00"))
            self.get_through(sock)
            rec = preferring.record("SOCKS")
            self.assertEqual((rec["greeting"], rec["method"]), ("050100", 0))
        finally:
            preferring.stop()

    def test_refused_target(self):
        closed = closed_port()
        sock, _, reply = self.handshake(self.open, [0], b"\x01\x7f\x00\x00\x01",
                                        closed.getsockname()[1])
        closed.close()
        self.assertEqual(reply[:2], b"\x05\x05")
        sock.close()
        self.assertEqual(self.open.record("SOCKS")["reply"], 5)


class DnsPeer(PeerCase):
    """Questions built here by hand, answers read field by field."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dns = cls.keep(python_peer(
            "dns_peer.py", "--rule", "both.test=::1,127.0.0.1", "--rule", "four.test=10.1.2.3",
            "--rule", "quiet.test=silent", "--rule", "sick.test=servfail",
            "--rule", "no.test=refused"))

    def ask(self, name, qtype, ident=0x1234):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.settimeout(QUIET)
        qname = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
        sock.sendto(struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + qname +
                    struct.pack("!HH", qtype, 1), ("127.0.0.1", self.dns.port))
        try:
            reply = sock.recv(4096)
        except socket.timeout:
            return None
        finally:
            sock.close()
        rid, flags, qd, an = struct.unpack("!HHHH", reply[:8])
        self.assertEqual((rid, qd), (ident, 1))
        self.assertTrue(flags & 0x8000)  # a response
        pos = 12 + len(qname) + 4
        addresses = []
        for _ in range(an):
            rtype, _, _, length = struct.unpack("!HHIH", reply[pos + 2:pos + 12])
            data = reply[pos + 12:pos + 12 + length]
            family = socket.AF_INET if rtype == 1 else socket.AF_INET6
            addresses.append(socket.inet_ntop(family, data))
            pos += 12 + length
        return flags & 0xF, addresses

    def test_answers_by_rule(self):
        cases = [("both.test", 1, (0, ["127.0.0.1"])), ("BOTH.test", 28, (0, ["::1"])),
                 ("four.test", 28, (0, [])), ("four.test", 1, (0, ["10.1.2.3"])),
                 ("sick.test", 1, (2, [])), ("no.test", 28, (5, [])),
                 ("other.test", 1, (3, [])), ("quiet.test", 1, None)]
        for name, qtype, want in cases:
            with self.subTest(name=name, qtype=qtype):
                self.assertEqual(self.ask(name, qtype), want)
                rec = self.dns.record("QUERY")
                self.assertEqual((rec["name"], rec["rcode"]),
                                 (name, None if want is None else want[0]))

    def test_rules_by_control_line(self):
        self.dns.control({"rule": {"name": "later.test", "action": "127.0.0.9"}})
        self.assertEqual(self.ask("later.test", 1), (0, ["127.0.0.9"]))
        self.dns.control({"default": "silent"})
        self.assertIsNone(self.ask("unknown.test", 1))
        self.dns.control({"default": "nxdomain"})


if __name__ == "__main__":
    unittest.main()
