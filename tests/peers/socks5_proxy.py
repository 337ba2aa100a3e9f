#!/usr/bin/python3
"""A test SOCKS version 5 proxy (CONNECT only) with no authentication or with
user name and password. Logs each request on stdout: the client's greeting,
how it named the target (domain name or address) and the port. README.md has
the details."""

import argparse
import ipaddress
import socket
import socketserver
import struct

from peer_common import conn_id, route, dial, emit, log, recv_exact, relay, serve

NAME = "socks5_proxy"
NO_AUTH, USER_PASSWORD, NO_METHOD = 0x00, 0x02, 0xFF
SUCCEEDED, GENERAL_FAILURE, HOST_UNREACHABLE, REFUSED, BAD_COMMAND = 0, 1, 4, 5, 7


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.record = {"conn": conn_id(self.server)}
        try:
            self.serve_one()
        except (EOFError, OSError, ValueError) as e:
            self.record["error"] = str(e)
            emit("SOCKS", self.record)
            log(NAME, "connection %d: %s" % (self.record["conn"], e))

    def serve_one(self):
        sock = self.request
        version, count = recv_exact(sock, 2)
        if version != 5:
            raise ValueError("not SOCKS version 5 (first byte %d)" % version)
        methods = list(recv_exact(sock, count))
        self.record["greeting"] = bytes([version, count] + methods).hex()
        self.record["methods"] = methods
        wanted = USER_PASSWORD if self.server.peer_state.auth else NO_AUTH
        prefer = self.server.peer_state.prefer
        if prefer is not None and prefer in methods and prefer != wanted:
            # A method this proxy cannot go on with: it says so and closes,
            # as a proxy would whose exchange for that method then fails.
            sock.sendall(bytes([5, prefer]))
            self.record["method"] = prefer
            self.record["error"] = "method %d is not carried out" % prefer
            emit("SOCKS", self.record)
            return
        if wanted not in methods:
            sock.sendall(bytes([5, NO_METHOD]))
            self.record["method"] = NO_METHOD
            emit("SOCKS", self.record)
            return
        sock.sendall(bytes([5, wanted]))
        self.record["method"] = wanted
        if wanted == USER_PASSWORD and not self.check_password(sock):
            return
        self.connect(sock)

    def check_password(self, sock):
        version, length = recv_exact(self.request, 2)
        user = recv_exact(sock, length).decode("latin-1")
        password = recv_exact(sock, recv_exact(sock, 1)[0]).decode("latin-1")
        ok = version == 1 and "%s:%s" % (user, password) == self.server.peer_state.auth
        self.record["user"] = user
        self.record["auth_ok"] = ok
        sock.sendall(bytes([1, 0 if ok else 1]))
        if not ok:
            emit("SOCKS", self.record)
        return ok

    def connect(self, sock):
        version, command, _, kind = recv_exact(sock, 4)
        if kind == 1:
            self.record["atyp"] = "ipv4"
            host = str(ipaddress.IPv4Address(recv_exact(sock, 4)))
        elif kind == 3:
            self.record["atyp"] = "domain"
            host = recv_exact(sock, recv_exact(sock, 1)[0]).decode("latin-1")
        elif kind == 4:
            self.record["atyp"] = "ipv6"
            host = str(ipaddress.IPv6Address(recv_exact(sock, 16)))
        else:
            raise ValueError("unknown address type %d" % kind)
        port = struct.unpack("!H", recv_exact(sock, 2))[0]
        self.record.update(command=command, host=host, port=port)
        if command != 1:
            return self.reply(sock, BAD_COMMAND)
        routes = self.server.peer_state.routes
        if routes:
            # With routes, only routed targets are reached: a test never dials out.
            route = routes.get(("%s:%d" % (host, port)).lower())
            if route is None:
                self.record["error"] = "no route"
                return self.reply(sock, HOST_UNREACHABLE)
            host, port = route
            self.record["routed_to"] = "%s:%d" % route
        try:
            upstream = dial(host, port)
        except ConnectionRefusedError:
            return self.reply(sock, REFUSED)
        except socket.gaierror:
            return self.reply(sock, HOST_UNREACHABLE)
        except OSError:
            return self.reply(sock, GENERAL_FAILURE)
        self.reply(sock, SUCCEEDED, upstream.getsockname())
        relay(sock, upstream)

    def reply(self, sock, code, bound=("0.0.0.0", 0)):
        self.record["reply"] = code
        emit("SOCKS", self.record)
        address = ipaddress.ip_address(bound[0])
        kind = 1 if address.version == 4 else 4
        sock.sendall(bytes([5, code, 0, kind]) + address.packed + struct.pack("!H", bound[1]))



class State:
    def __init__(self, auth, routes, prefer):
        self.auth = auth
        self.routes = dict(routes or [])
        self.prefer = prefer


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--auth", metavar="USER:PASSWORD",
                        help="require user name and password authentication")
    parser.add_argument("--map", action="append", type=route, metavar="HOST:PORT=ADDRESS:PORT",
                        help="connect requests for HOST:PORT to ADDRESS:PORT instead; with any "
                             "--map, other targets get reply 4 (host unreachable)")
    parser.add_argument("--prefer", type=int, metavar="METHOD",
                        help="choose METHOD whenever the client offers it (e.g. 1, GSS-API), then "
                             "close the connection: the exchange fails")
    args = parser.parse_args()
    serve(Handler, args.host, args.port, NAME, State(args.auth, args.map, args.prefer))


if __name__ == "__main__":
    main()
