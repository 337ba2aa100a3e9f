"""A DNS server over UDP whose answer to each name is set by rules.

    /usr/bin/python3 dns_peer.py [--host ADDR] [--port N] [--rule NAME=ACTION ...]
                                 [--default ACTION]

ACTION is one of:
  ADDR[,ADDR...]  the addresses: A records for the IPv4 ones, AAAA records for the IPv6
                  ones, in the order given; a question for a type without addresses gets
                  an empty answer (NOERROR)
  silent          no answer, ever
  servfail        RCODE 2 (SERVFAIL)
  refused         RCODE 5 (REFUSED)
  nxdomain        RCODE 3 (NXDOMAIN): the name does not exist
Names compare without regard to case and to a trailing point. A name without a rule
gets --default (nxdomain).

Prints PORT <n>, then one line per question:
  QUERY {"name": ..., "type": "A"|"AAAA"|<number>, "id": n, "action": ..., "rcode": n|null}
(rcode null: not answered). Control lines on stdin (JSON): {"rule": {"name": N, "action": A}}
sets one rule, {"default": A} the default; each is acknowledged with OK and the object.
Runs until its stdin ends.
"""

import argparse
import ipaddress
import json
import socket
import struct
import sys
import threading

from peer_common import emit

TYPE_A, TYPE_AAAA = 1, 28
RCODES = {"servfail": 2, "nxdomain": 3, "refused": 5}
TYPE_NAMES = {TYPE_A: "A", TYPE_AAAA: "AAAA"}

lock = threading.Lock()


def norm(name):
    return name.lower().rstrip(".")


def check_action(action):
    if action in RCODES or action == "silent":
        return action
    for a in action.split(","):
        ipaddress.ip_address(a)
    return action


def read_question(msg):
    """(id, flags, qname text, qname wire bytes, qtype, qclass) of the first question."""
    ident, flags, qdcount = struct.unpack("!HHH", msg[:6])
    if qdcount < 1:
        raise ValueError("no question")
    pos, labels = 12, []
    while True:
        n = msg[pos]
        if n == 0:
            pos += 1
            break
        if n & 0xC0:
            raise ValueError("compressed question name")
        labels.append(msg[pos + 1:pos + 1 + n].decode("ascii", "replace"))
        pos += 1 + n
    wire = msg[12:pos]
    qtype, qclass = struct.unpack("!HH", msg[pos:pos + 4])
    return ident, flags, ".".join(labels), wire, qtype, qclass


def answer(ident, flags, wire, qtype, qclass, rcode, addresses):
    rd = flags & 0x0100
    records = b""
    count = 0
    for a in addresses:
        ip = ipaddress.ip_address(a)
        rtype = TYPE_A if ip.version == 4 else TYPE_AAAA
        if rtype != qtype:
            continue
        # The name as a pointer to the question's (offset 12).
        records += struct.pack("!HHHIH", 0xC00C, rtype, 1, 30, len(ip.packed)) + ip.packed
        count += 1
    head = struct.pack("!HHHHHH", ident, 0x8000 | 0x0080 | rd | rcode, 1, count, 0, 0)
    return head + wire + struct.pack("!HH", qtype, qclass) + records


def serve(sock, rules, state):
    while True:
        try:
            msg, peer = sock.recvfrom(4096)
        except OSError:
            return
        try:
            ident, flags, name, wire, qtype, qclass = read_question(msg)
        except (ValueError, IndexError, struct.error):
            continue
        with lock:
            action = rules.get(norm(name), state["default"])
        rcode = None
        if action != "silent":
            if action in RCODES:
                rcode, addresses = RCODES[action], []
            else:
                rcode, addresses = 0, action.split(",")
            sock.sendto(answer(ident, flags, wire, qtype, qclass, rcode, addresses), peer)
        emit("QUERY", {"name": name, "type": TYPE_NAMES.get(qtype, qtype), "id": ident,
                       "action": action, "rcode": rcode})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--rule", action="append", default=[])
    p.add_argument("--default", default="nxdomain")
    args = p.parse_args()
    rules = {}
    for r in args.rule:
        name, _, action = r.partition("=")
        rules[norm(name)] = check_action(action)
    state = {"default": check_action(args.default)}

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind((args.host, args.port))
    print("PORT %d" % sock.getsockname()[1], flush=True)
    threading.Thread(target=serve, args=(sock, rules, state), daemon=True).start()

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            ctl = json.loads(line)
            with lock:
                if "rule" in ctl:
                    rules[norm(ctl["rule"]["name"])] = check_action(ctl["rule"]["action"])
                if "default" in ctl:
                    state["default"] = check_action(ctl["default"])
            emit("OK", ctl)
        except (ValueError, KeyError, TypeError) as e:
            emit("ERROR", {"line": line, "error": str(e)})
    sock.close()


if __name__ == "__main__":
    main()
