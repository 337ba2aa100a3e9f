#!/usr/bin/env bash
# Builds the function, starts it on a free local port as the Lambda service
# would, invokes it once with a sample event, prints the answer and the log, and
# stops it.
#
#   scripts/run.sh [invoke options]         against a local Step Functions stand-in:
#                                           no AWS account, nothing leaves the machine
#   scripts/run.sh --real [invoke options]  (or SFN_STARTER_REAL=1) against AWS, with
#                                           your AWS_REGION, credentials and
#                                           STATE_MACHINE_ARN: starts a real execution
#
# Extra arguments go to tools/invoke.py's "invoke" (e.g. --payload '{...}').
set -euo pipefail
cd "$(dirname "$0")/.."

real="${SFN_STARTER_REAL:-0}"
if [ "${1:-}" = "--real" ]; then
  real=1
  shift
fi

# Runs one set-up step quietly; a failed step shows everything it printed.
step() {
  local what=$1 out
  shift
  echo "== $what" >&2
  out=$(mktemp)
  if ! "$@" >"$out" 2>&1; then
    cat "$out" >&2
    rm -f "$out"
    echo "run.sh: $what failed" >&2
    exit 1
  fi
  rm -f "$out"
}

./scripts/setup.sh
step "configuring the build in build/" cmake -S . -B build -G Ninja
if [ -t 1 ]; then
  # On a terminal the build shows its progress as it goes.
  echo "== building the function" >&2
  cmake --build build --target sfn_starter
else
  step "building the function" cmake --build build --target sfn_starter
fi

log=$(mktemp)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -f "$log"
}
trap cleanup EXIT

if [ "$real" = 1 ]; then
  missing=()
  [ -n "${AWS_REGION:-}" ] || missing+=(AWS_REGION)
  [ -n "${STATE_MACHINE_ARN:-}" ] || missing+=(STATE_MACHINE_ARN)
  if [ ${#missing[@]} -ne 0 ]; then
    echo "run.sh --real: set ${missing[*]} (and credentials: AWS_ACCESS_KEY_ID and" \
         "AWS_SECRET_ACCESS_KEY, or AWS_PROFILE with AWS_SDK_LOAD_CONFIG=1)" >&2
    exit 2
  fi
  echo "== starting an execution of $STATE_MACHINE_ARN in $AWS_REGION"
else
  # The stand-in and a CONNECT proxy in front of it, with a CA made for this run; the
  # function reaches https://states.<region>.amazonaws.com through them. The helper
  # stops and removes everything when its standard input (this script) goes away.
  echo "== starting the Step Functions stand-in and its proxy" >&2
  coproc WORLD { exec /usr/bin/python3 tests/peers/sfn_peers.py --region eu-west-1; }
  control=
  while IFS= read -r line <&"${WORLD[0]}"; do
    case "$line" in
      READY) break ;;
      SFN_STANDIN_CONTROL=*) control="${line#*=}" ;;
      *=*) export "${line?}" ;;
    esac
  done
  [ -n "$control" ] || { echo "run.sh: the Step Functions stand-in did not start" >&2; exit 1; }
  # Only the stand-in's test credentials and region: no shared files, no profile.
  unset AWS_PROFILE AWS_SESSION_TOKEN AWS_DEFAULT_REGION NO_PROXY no_proxy https_proxy \
    REQUEST_METHOD AWS_CSM_ENABLED
  export AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null
  export AWS_EC2_METADATA_DISABLED=true AWS_SDK_LOAD_CONFIG=0
  echo "== Step Functions stand-in behind the proxy $HTTPS_PROXY"
fi

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export _LAMBDA_SERVER_PORT="$port"
export AWS_LAMBDA_FUNCTION_NAME="${AWS_LAMBDA_FUNCTION_NAME:-sfn-starter-demo}"
echo "== starting the function on port $port" >&2
build/src/sfn_starter 2>"$log" &
pid=$!

for _ in $(seq 100); do
  python3 tools/invoke.py --port "$port" --timeout 1 ping >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || { cat "$log"; exit 1; }
  sleep 0.05
done
echo "== answer"
status=0
python3 tools/invoke.py --port "$port" invoke \
  --payload '{"Comment":"Hello from sfn-starter","Number":17,"WaitTime":3}' "$@" || status=$?
echo "== log (standard error)"
cat "$log"
if [ "$real" != 1 ]; then
  echo "== what the stand-in received"
  python3 - "$control" <<'EOF'
import json, sys, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
with opener.open("http://127.0.0.1:%s/requests" % sys.argv[1], timeout=10) as r:
    for rec in json.load(r):
        print("%s %s  signature %s  body %s" % (
            rec["method"], rec["path"],
            "verified" if rec["signature_ok"] else "REFUSED: " + rec["signature_problem"],
            rec["body"]))
EOF
fi
exit "$status"
