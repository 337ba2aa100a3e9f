#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --tsan       ThreadSanitizer build in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."

"./scripts/setup.sh"

dir=build
opts=()
case "${1:-}" in
  --sanitize) dir=build-asan; opts=(-DSANITIZE=ON -DBUILD_BENCH=OFF) ;;
  --tsan) dir=build-tsan; opts=(-DSANITIZE_THREADS=ON -DBUILD_BENCH=OFF) ;;
  "") ;;
  *) echo "usage: $0 [--sanitize|--tsan]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
cmake --build "$dir"
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
