#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (seconds, default 30), starting from the corpus kept in fuzz/corpus/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-30}"
"./scripts/setup.sh"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DBUILD_FUZZ=ON -DBUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target fuzz_targets
for target in build-fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  work="fuzz/corpus-work/$name"
  mkdir -p "$work"
  echo "== $name for ${secs}s"
  "$target" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    "$work" "fuzz/corpus/${name#fuzz_}" 2>&1 | tail -n 3
done
