#!/usr/bin/env bash
# Runs the whole test suite: formatting, then the debug, ASan+UBSan and TSan builds with
# their unit, HTTP, stress and fault tests, then every fuzz target for FUZZ_SECONDS (default
# 60) each. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

echo "== formatting"
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror

for preset in debug asan tsan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
FUZZ_SECONDS=${FUZZ_SECONDS:-60} bash fuzz/run.sh
