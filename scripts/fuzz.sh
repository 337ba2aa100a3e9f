#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs every one built for a
# bounded time (seconds each, default 30), starting from the corpus kept in
# fuzz/corpus/<target without "fuzz_">, as many at once as there are cores.
# A target added with add_fuzz_target in fuzz/CMakeLists.txt is picked up
# with no change here. Inputs that fail are written to fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-30}"
"./scripts/setup.sh"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DBUILD_FUZZ=ON -DBUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target fuzz_targets

targets=()
for target in build-fuzz/fuzz/fuzz_*; do
  [ -f "$target" ] && [ -x "$target" ] && targets+=("$target")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets built" >&2
  exit 1
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
mkdir -p fuzz/artifacts

# One target: its own working corpus, the kept corpus if there is one.
run_one() {
  local target=$1 name corpus work
  name=$(basename "$target")
  corpus="fuzz/corpus/${name#fuzz_}"
  work="fuzz/corpus-work/$name"
  mkdir -p "$work"
  local dirs=("$work")
  [ -d "$corpus" ] && dirs+=("$corpus")
  local rc=0
  "$target" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="fuzz/artifacts/$name-" "${dirs[@]}" >"$logs/$name" 2>&1 || rc=$?
  echo "$rc" >"$logs/$name.rc"
}

jobs=$(nproc 2>/dev/null || echo 2)
echo "== ${#targets[@]} fuzz targets, ${secs}s each, $jobs at a time"
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$target" &
done
wait

failed=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  if [ "$(cat "$logs/$name.rc" 2>/dev/null)" = 0 ]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$name")
    cov=$(grep -o 'cov: [0-9]*' "$logs/$name" | tail -n 1 || true)
    echo "ok   $name: ${runs:-?} runs, ${cov:-cov: ?}"
  else
    failed=1
    echo "FAIL $name:"
    cat "$logs/$name"
  fi
done
exit "$failed"
