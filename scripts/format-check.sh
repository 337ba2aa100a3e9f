#!/usr/bin/env bash
# Fails when a C or C++ source of the repository differs from what clang-format
# makes of it (.clang-format at the root), and shows the difference.
set -euo pipefail
cd "$(dirname "$0")/.."

"./scripts/setup.sh"
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c')
clang-format --dry-run --Werror "${files[@]}"
echo "format: ${#files[@]} files as clang-format writes them"
