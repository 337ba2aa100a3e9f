#!/usr/bin/python3
"""A test HTTP proxy: CONNECT tunnels and absolute-form forwarding of plain
http requests, optional Basic authentication, optionally spoken to over TLS.
Every request it gets is logged on stdout; README.md has the details."""

import argparse
import base64
import socket
import struct
import socketserver
import ssl
import urllib.parse

from peer_common import (conn_id, route, dial, emit, header, log, parse_head, read_head, recv_exact,
                         relay, serve)

NAME = "connect_proxy"
# --connect-fault: how a CONNECT goes wrong instead of opening a tunnel. The tls-*
# faults answer 200 and then stand in for a target whose TLS handshake fails.
FAULTS = ("close", "reset", "garbage", "interim", "silent",
          "tls-close", "tls-reset", "tls-alert", "tls-plain")
# A fatal handshake_failure alert (TLS record of type 21, version 1.2).
TLS_ALERT = bytes([0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28])
HOP_BY_HOP = {"connection", "keep-alive", "proxy-authorization", "proxy-connection", "te",
              "upgrade", "proxy-authenticate"}


def status_line(code, reason):
    return ("HTTP/1.1 %d %s" % (code, reason) if reason else "HTTP/1.1 %d" % code).encode()


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.state = self.server.peer_state
        self.conn = conn_id(self.server)
        self.sock = self.request
        if self.state.tls:
            try:
                self.sock = self.state.tls.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                emit("TLSERROR", {"conn": self.conn, "error": str(e)})
                self.sock = None

    def handle(self):
        if self.sock is None:
            return
        try:
            head, rest = read_head(self.sock)
        except (EOFError, ValueError, OSError) as e:
            log(NAME, "connection %d: %s" % (self.conn, e))
            return
        line, headers = parse_head(head)
        parts = line.split(" ")
        record = {"conn": self.conn, "line": line, "headers": headers,
                  "tls": bool(self.state.tls)}
        if self.state.tls:
            record["sni"] = getattr(self.sock, "peer_sni", None)
        if len(parts) != 3:
            return self.answer(record, "BAD", 400, "Bad Request")
        method, target, _ = parts
        kind = "CONNECT" if method == "CONNECT" else "FORWARD"
        record["target"] = target
        if not self.authorized(headers):
            record["authorized"] = False
            return self.answer(record, kind, 407, "Proxy Authentication Required",
                               b'Proxy-Authenticate: Basic realm="peers"\r\n')
        record["authorized"] = True
        if kind == "CONNECT":
            self.tunnel(record, target, rest)
        else:
            self.forward(record, method, target, headers, rest)

    def authorized(self, headers):
        if not self.state.auth:
            return True
        value = header(headers, "Proxy-Authorization") or ""
        scheme, _, token = value.partition(" ")
        if scheme.lower() != "basic":
            return False
        try:
            return base64.b64decode(token.strip(), validate=True).decode() == self.state.auth
        except ValueError:
            return False

    def answer(self, record, kind, code, reason, extra=b""):
        record["answer"] = code
        emit(kind, record)
        body = ("%d %s\n" % (code, reason or "")).encode()
        self.sock.sendall(status_line(code, reason) + b"\r\n" + extra +
                          b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        self.sock.close()

    def tunnel(self, record, target, rest):
        if self.state.refuse:
            return self.answer(record, "CONNECT", self.state.refuse, self.state.reason)
        if self.state.fault:
            return self.fault(record, self.state.fault)
        host, port = self.route(record, target)
        if host is None:
            return self.answer(record, "CONNECT", 502, "Bad Gateway")
        try:
            upstream = dial(host.strip("[]"), int(port))
        except (OSError, ValueError) as e:
            record["error"] = str(e)
            return self.answer(record, "CONNECT", 502, "Bad Gateway")
        record["answer"] = 200
        # A relay must not hold back small writes: Nagle's wait against the far end's
        # delayed acknowledgement would add tens of milliseconds per exchange.
        for sock in (self.sock, upstream):
            try:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            except OSError:
                pass
        emit("CONNECT", record)
        self.sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if rest:
            upstream.sendall(rest)
        relay(self.sock, upstream)

    def route(self, record, target):
        """Where HOST:PORT goes: itself, or with routes only a routed target (a test
        never dials out). (None, None) when it is not routed."""
        host, _, port = target.rpartition(":")
        if self.state.routes:
            route = self.state.routes.get(target.lower())
            if route is None:
                record["error"] = "no route"
                return None, None
            host, port = route
            record["routed_to"] = "%s:%s" % route
        return host, port

    def fault(self, record, kind):
        record["fault"] = kind
        record["answer"] = 200 if kind.startswith("tls-") else None
        emit("CONNECT", record)
        if kind == "reset" or kind == "tls-reset":
            if kind == "tls-reset":
                self.sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                self.sock.recv(65536)  # the ClientHello
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif kind == "garbage":
            self.sock.sendall(b"SSH-2.0-this is not HTTP\r\n\r\n")
        elif kind in ("interim", "silent"):
            if kind == "interim":
                self.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            try:
                while self.sock.recv(65536):  # until the client goes
                    pass
            except OSError:
                pass
        elif kind.startswith("tls-"):
            self.sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.sock.recv(65536)  # the ClientHello
            if kind == "tls-alert":
                self.sock.sendall(TLS_ALERT)
            elif kind == "tls-plain":
                self.sock.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
                                  b"Connection: close\r\n\r\n")
        self.sock.close()

    def forward(self, record, method, target, headers, rest):
        url = urllib.parse.urlsplit(target)
        if url.scheme != "http" or not url.hostname:
            return self.answer(record, "FORWARD", 400, "Only absolute http URLs are forwarded")
        length = int(header(headers, "Content-Length") or 0)
        if header(headers, "Transfer-Encoding"):
            return self.answer(record, "FORWARD", 501, "Chunked bodies are not forwarded")
        body = rest + recv_exact(self.sock, max(0, length - len(rest)))
        host, port = self.route(record, "%s:%d" % (url.hostname, url.port or 80))
        if host is None:
            return self.answer(record, "FORWARD", 502, "Bad Gateway")
        try:
            upstream = dial(host.strip("[]"), int(port))
        except OSError as e:
            record["error"] = str(e)
            return self.answer(record, "FORWARD", 502, "Bad Gateway")
        record["answer"] = "forwarded"
        emit("FORWARD", record)
        path = url.path or "/"
        if url.query:
            path += "?" + url.query
        kept = [(k, v) for k, v in headers if k.lower() not in HOP_BY_HOP]
        out = ["%s %s HTTP/1.1" % (method, path)] + ["%s: %s" % kv for kv in kept]
        out.append("Connection: close")
        upstream.sendall(("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + body)
        # One request per client connection: the answer goes back with
        # "Connection: close" and both connections end with it.
        try:
            answer_head, answer_rest = read_head(upstream, limit=64 * 1024 * 1024)
        except (EOFError, ValueError, OSError) as e:
            log(NAME, "forward to %s: %s" % (target, e))
            upstream.close()
            self.sock.close()
            return
        status, answer_headers = parse_head(answer_head)
        lines = [status] + ["%s: %s" % (k, v) for k, v in answer_headers
                            if k.lower() not in ("connection", "keep-alive")]
        lines.append("Connection: close")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + answer_rest)
        relay(self.sock, upstream)



def remember_sni(sock, name, context):
    sock.peer_sni = name


class State:
    def __init__(self, args):
        self.auth = args.auth
        self.refuse = args.refuse
        self.reason = args.reason
        self.fault = args.connect_fault
        self.routes = dict(args.map or [])
        self.tls = None
        if args.tls_cert:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(args.tls_cert, args.tls_key)
            self.tls.sni_callback = remember_sni


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--auth", metavar="USER:PASSWORD",
                        help="require Basic Proxy-Authorization with these credentials")
    parser.add_argument("--tls-cert", help="speak TLS to clients with this certificate (chain)")
    parser.add_argument("--tls-key", help="the key of --tls-cert")
    parser.add_argument("--refuse", type=int, metavar="CODE",
                        help="answer every CONNECT with this status")
    parser.add_argument("--reason", default=None,
                        help="reason text after --refuse's status (none when not given)")
    parser.add_argument("--map", action="append", type=route, metavar="HOST:PORT=ADDRESS:PORT",
                        help="tunnel CONNECT HOST:PORT (or forward a request for it) to "
                             "ADDRESS:PORT instead; with any --map, other targets get 502")
    parser.add_argument("--connect-fault", choices=FAULTS,
                        help="answer every CONNECT with this fault instead of a tunnel")
    args = parser.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    serve(Handler, args.host, args.port, NAME, State(args))


if __name__ == "__main__":
    main()
