#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for a bounded time each, starting from its
# committed seed corpus. Fails when any target finds a crash, a leak, undefined behaviour, a
# time-out or a broken invariant; the input that did it is kept in build/fuzz/findings/.
#
#   fuzz/run.sh                        all targets, FUZZ_SECONDS (default 60) each
#   FUZZ_SECONDS=600 fuzz/run.sh http2_session_fuzzer
#
# Inputs the fuzzer finds interesting go to build/fuzz/corpus/<target>/, never into the
# committed seeds; copy a finding into fuzz/corpus/<target>/ once its bug is mended.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${FUZZ_BUILD_DIR:-build/fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

mkdir -p "$build/findings"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for target in "${targets[@]}"; do
  binary="$build/fuzz/$target"
  if [ ! -x "$binary" ]; then
    echo "no such fuzz target: $binary (build the 'fuzz' preset first)" >&2
    exit 2
  fi
  work="$build/corpus/$target"
  mkdir -p "$work"
  echo "== $target (${seconds}s)"
  # Every seed is run first; then the fuzzer mutates for the time given. One input may take
  # at most 10 s and 2 GB: anything slower or bigger is a finding too.
  if ! "$binary" "$work" "fuzz/corpus/$target" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$build/findings/$target-" -print_final_stats=1 \
      >"$build/$target.log" 2>&1; then
    tail -n 60 "$build/$target.log" >&2
    failed+=("$target")
  else
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done )' "$build/$target.log" || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}; inputs in $build/findings/" >&2
  exit 1
fi
