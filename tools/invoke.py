#!/usr/bin/env python3
"""Calls a running function over its run-time port, as the Lambda service would.

  python3 tools/invoke.py --port N ping
  python3 tools/invoke.py --port N invoke --payload '{"Comment":"hi","Number":1,"WaitTime":2}'
  python3 tools/invoke.py --port N invoke --payload-file event.json --deadline-ms 5000

A successful invocation prints the result payload (JSON) and exits 0. An invocation that
ends in an error record prints the record as JSON (message, type, stack frames and the
end-process flag) and exits 1. A call the function refuses at the protocol level, or a
connection failure, prints the reason on standard error and exits 2.
"""

import argparse
import json
import os
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import lambda_rpc as rpc  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--port", type=int, required=True, help="the function's run-time port")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--timeout", type=float, default=60.0, help="seconds to wait for the reply")
    sub = p.add_subparsers(dest="command", required=True)
    sub.add_parser("ping", help="check that the function answers")
    inv = sub.add_parser("invoke", help="run one invocation")
    src = inv.add_mutually_exclusive_group()
    src.add_argument("--payload", default="", help="the event, JSON text")
    src.add_argument("--payload-file", help="read the event from this file ('-': standard input)")
    inv.add_argument("--deadline-ms", type=int, default=30000,
                     help="deadline in milliseconds from now (negative: already passed)")
    inv.add_argument("--trace-id", default="")
    inv.add_argument("--client-context", default="", help="the client context, JSON text")
    inv.add_argument("--request-id", default=None, help="default: a fresh UUID")
    inv.add_argument("--function-arn", default="")
    return p.parse_args(argv)


def read_payload(args):
    if args.payload_file is None:
        return args.payload.encode("utf-8")
    if args.payload_file == "-":
        return sys.stdin.buffer.read()
    with open(args.payload_file, "rb") as f:
        return f.read()


def error_record_json(err):
    return json.dumps({
        "Message": err["Message"],
        "Type": err["Type"],
        "StackTrace": [{"Path": f["Path"], "Line": f["Line"], "Label": f["Label"]}
                       for f in err["StackTrace"]],
        "ShouldExit": err["ShouldExit"],
    }, indent=2, ensure_ascii=False)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        with rpc.Client.connect(args.port, args.host, args.timeout) as client:
            if args.command == "ping":
                reply = client.ping()
            else:
                reply = client.invoke(
                    payload=read_payload(args),
                    request_id=args.request_id or str(uuid.uuid4()),
                    trace_id=args.trace_id,
                    deadline=rpc.deadline_after(args.deadline_ms / 1000.0),
                    function_arn=args.function_arn,
                    client_context=args.client_context)
    except (OSError, rpc.ProtocolError) as e:
        print("invoke: %s" % (e or type(e).__name__), file=sys.stderr)
        return 2
    if reply.error:
        print("invoke: %s failed: %s" % (reply.service_method, reply.error), file=sys.stderr)
        return 2
    if args.command == "ping":
        print("ok")
        return 0
    if reply.body["Error"] is not None:
        print(error_record_json(reply.body["Error"]))
        return 1
    sys.stdout.buffer.write(reply.body["Payload"] + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
