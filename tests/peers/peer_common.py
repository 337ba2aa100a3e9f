"""What the Python test peers share: the stdout protocol, the stdin lifetime,
a threaded listener and a byte relay."""

import argparse
import json
import os
import socket
import socketserver
import struct
import sys
import threading

_out_lock = threading.Lock()


def emit(kind, record):
    """One log line on stdout: KIND {json}."""
    with _out_lock:
        sys.stdout.write("%s %s\n" % (kind, json.dumps(record)))
        sys.stdout.flush()


def log(name, text):
    sys.stderr.write("%s: %s\n" % (name, text))
    sys.stderr.flush()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


def serve(handler_class, host, port, name, state):
    """Listens, prints "PORT <n>", and serves until stdin closes."""
    server = Server((host, port), handler_class)
    server.peer_state = state
    server.next_conn = 0
    server.conn_lock = threading.Lock()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with _out_lock:
        sys.stdout.write("PORT %d\n" % server.server_address[1])
        sys.stdout.flush()
    log(name, "listening on %s:%d" % (host, server.server_address[1]))
    try:
        for _ in sys.stdin:
            pass
    except KeyboardInterrupt:
        pass
    os._exit(0)


def conn_id(server):
    with server.conn_lock:
        server.next_conn += 1
        return server.next_conn


def relay(a, b):
    """Copies bytes both ways, and passes on how each side ends: an end of stream as an
    end of stream (the other side's write half shut), a reset as a reset. Once both
    directions are over, closes both."""

    def pump(src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except ConnectionResetError:
            # The reset goes on as a reset when dst closes; shutting its read half wakes
            # the pump that reads it.
            try:
                dst.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                dst.shutdown(socket.SHUT_RD)
            except OSError:
                pass
        except OSError:
            # Wake both readers; nothing is sent until the close (which is a reset when
            # one came in).
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RD)
                except OSError:
                    pass

    other = threading.Thread(target=pump, args=(b, a), daemon=True)
    other.start()
    pump(a, b)
    other.join()
    for s in (a, b):
        try:
            s.close()
        except OSError:
            pass


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed")
        data += chunk
    return data


def read_head(sock, limit=65536):
    """Reads up to the blank line ending a header block: (head bytes, rest)."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        if len(buf) > limit:
            raise ValueError("header block too large")
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed before the end of the header block")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head, rest


def parse_head(head):
    """A header block as (first line, [[name, value], ...]) in the order sent."""
    lines = head.decode("latin-1").split("\r\n")
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append([name.strip(), value.strip()])
    return lines[0], headers


def header(headers, name):
    for key, value in headers:
        if key.lower() == name.lower():
            return value
    return None


def dial(host, port):
    sock = socket.create_connection((host, port), timeout=10)
    sock.settimeout(None)
    return sock


def route(text):
    """HOST:PORT=ADDRESS:PORT: a target a proxy is asked for, and where the
    connection to it really goes."""
    target, sep, to = text.partition("=")
    host, colon, port = to.rpartition(":")
    if not sep or ":" not in target or not colon or not port.isdigit():
        raise argparse.ArgumentTypeError("expected HOST:PORT=ADDRESS:PORT")
    return target.lower(), (host, int(port))
