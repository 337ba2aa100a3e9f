#!/usr/bin/env bash
# Builds the function, starts it on a free local port as the Lambda service
# would, invokes it once with a sample event, prints its log lines and the
# answer, and stops it. Extra arguments go to tools/invoke.py's "invoke".
set -euo pipefail
cd "$(dirname "$0")/.."

"./scripts/setup.sh"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target sfn_starter >/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
log=$(mktemp)
trap 'kill "$pid" 2>/dev/null || true; rm -f "$log"' EXIT

export _LAMBDA_SERVER_PORT="$port"
export AWS_LAMBDA_FUNCTION_NAME="${AWS_LAMBDA_FUNCTION_NAME:-sfn-starter-demo}"
export AWS_REGION="${AWS_REGION:-eu-west-1}"
export STATE_MACHINE_ARN="${STATE_MACHINE_ARN:-arn:aws:states:eu-west-1:000000000000:stateMachine:Demo}"
build/src/sfn_starter 2>"$log" &
pid=$!

for _ in $(seq 100); do
  python3 tools/invoke.py --port "$port" --timeout 1 ping >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || { cat "$log"; exit 1; }
  sleep 0.05
done
echo "== answer"
python3 tools/invoke.py --port "$port" invoke \
  --payload '{"Comment":"Hello from sfn-starter","Number":17,"WaitTime":3}' "$@" || true
echo "== log (standard error)"
cat "$log"
