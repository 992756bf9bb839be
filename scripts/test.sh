#!/usr/bin/env bash
# Runs the whole test suite: formatting, the layers and shellcheck, then the debug, ASan+UBSan
# and TSan builds with their unit, HTTP, stress and fault tests, then h2spec against the
# release build, then every fuzz target for FUZZ_SECONDS (default 60) each, then the Debian
# package, then the Windows build and its MSI under Wine. Installs what it needs first.
#
#   scripts/test.sh              every stage, in this order, the install first
#   scripts/test.sh STAGE...     the stages named, in the order of the suite (nothing installed
#                                unless 'setup' is named)
#   scripts/test.sh --list       the stages, one a line, with what each runs
#
# A stage that cannot run here (no h2spec beside the clone, no container that boots) says why
# and is skipped; the run then ends with a summary of every skipped stage and test and why.
# With TAMBER_REQUIRE_ALL_STAGES=1 (as .ci/run sets it) such a stage fails instead.
set -euo pipefail
cd "$(dirname "$0")/.."

# name|what it runs, in the suite's order.
stage_table=(
  "setup|install the build's and the tests' Debian packages (scripts/setup.sh)"
  "format|clang-format --dry-run --Werror over every C++ file"
  "layers|each folder includes only from itself and the libraries it links; no test seam in src/"
  "shellcheck|shellcheck over every shell script in the repository"
  "debug|the debug build and its tests (ctest)"
  "asan|the ASan+UBSan build and its tests"
  "tsan|the TSan build and its tests"
  "h2spec|HTTP/2 conformance of the release build (h2spec from ../shared/tools)"
  "fuzz|every fuzz target for FUZZ_SECONDS (default 60) each"
  "deb|the Debian package: built, checked with lintian, installed and booted under systemd"
  "windows|the Windows cross build, its MSI, unit and end-to-end tests under Wine"
)
all_stages=()
for row in "${stage_table[@]}"; do all_stages+=("${row%%|*}"); done

if [ "${1:-}" = --list ]; then
  for row in "${stage_table[@]}"; do printf '%-11s %s\n' "${row%%|*}" "${row#*|}"; done
  exit 0
fi
selected=()
if [ $# -eq 0 ]; then
  selected=("${all_stages[@]}")
else
  for stage in "${all_stages[@]}"; do
    for wanted in "$@"; do
      if [ "$wanted" = "$stage" ]; then selected+=("$stage"); break; fi
    done
  done
  for wanted in "$@"; do
    case " ${all_stages[*]} " in
      *" $wanted "*) ;;
      *)
        echo "test.sh: no stage '$wanted'; the stages: ${all_stages[*]} (see --list)" >&2
        exit 2
        ;;
    esac
  done
fi
is_selected() { case " ${selected[*]} " in *" $1 "*) return 0 ;; esac; return 1; }

jobs=$(nproc)
work=$(mktemp -d /tmp/tamber-test.XXXXXX)
noexec_dir="$work/noexec"
mkdir "$noexec_dir"
# The stages that ran, were skipped (each with its reason) and the tests CTest skipped.
ran=()
skipped=()
summary() {
  echo "== summary"
  echo "ran: ${ran[*]:-nothing}"
  if [ -n "${1:-}" ]; then echo "FAILED: $1"; fi
  if [ ${#skipped[@]} -eq 0 ]; then
    echo "no stage skipped"
  else
    echo "SKIPPED stages (not checked in this run):"
    printf '  %s\n' "${skipped[@]}"
  fi
  if [ -s "$work/skipped-tests" ]; then
    echo "SKIPPED tests (CTest counts them as not run):"
    sed 's/^/  /' "$work/skipped-tests"
  fi
}
cleanup() {
  umount "$noexec_dir" 2>/dev/null || true
  rm -rf "$work" 2>/dev/null || true
}
trap cleanup EXIT

# The tests CTest skipped in PRESET's last run, each with the reason it printed, from the
# run's JUnit report.
note_skipped_tests() {
  if ! command -v python3 >/dev/null; then
    echo "$1: no python3 here to read which tests CTest skipped" >>"$work/skipped-tests"
    return 0
  fi
  python3 - "$1" "build/$1/ctest-junit.xml" >>"$work/skipped-tests" <<'EOF'
import sys
import xml.etree.ElementTree as ET

preset, report = sys.argv[1], sys.argv[2]
try:
    cases = ET.parse(report).getroot().iter("testcase")
except (OSError, ET.ParseError):
    sys.exit(0)
for case in cases:
    if case.get("status") not in ("notrun", "skipped") and case.find("skipped") is None:
        continue
    out = (case.findtext("system-out") or "").splitlines()
    # GoogleTest prints "FILE:LINE: Skipped" and then the message; a script prints "SKIP...".
    reason = next((out[i + 1].strip() for i, line in enumerate(out[:-1])
                   if line.endswith(": Skipped") and out[i + 1].strip()), "")
    if not reason:
        reason = next((line.strip() for line in out if line.lstrip().startswith("SKIP")), "")
    print(f"{preset}: {case.get('name')}: {reason or 'no reason printed'}")
EOF
}

# ---- the stages ----------------------------------------------------------------------------
stage_setup() {
  bash scripts/setup.sh
}

stage_format() {
  echo "== formatting"
  git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror
}

stage_layers() {
  echo "== layers (each folder includes only from itself and the libraries it links; no test seam in production code)"
  bash scripts/check-layers.sh
  bash scripts/check-test-seams.sh
}

stage_shellcheck() {
  echo "== shellcheck"
  # Every tracked shell script: the .sh files (some only sourced) and whatever starts with a
  # shell's #! line (.ci/run, the Debian maintainer scripts). .shellcheckrc lets each follow
  # what it sources.
  local scripts=() shebang='^#!(/usr/bin/env |/bin/|/usr/bin/)(ba|da)?sh( |$)'
  while IFS= read -r -d '' f; do
    [ -f "$f" ] || continue
    case "$f" in
      *.sh) scripts+=("$f") ;;
      *) if head -n 1 "$f" | grep -qE "$shebang"; then scripts+=("$f"); fi ;;
    esac
  done < <(git ls-files -z)
  shellcheck "${scripts[@]}"
  echo "shellcheck: ${#scripts[@]} scripts clean"
}

ctest_stage() {
  local preset=$1
  echo "== $preset"
  cmake --preset "$preset" -DTAMBER_TEST_LOCK_PORT_FOR_ALL=$port_lock >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  local status=0
  rm -f "build/$preset/ctest-junit.xml"
  in_test_net ctest --preset "$preset" -j "$jobs" --output-junit ctest-junit.xml || status=$?
  note_skipped_tests "$preset"
  return "$status"
}
stage_debug() { ctest_stage debug; }
stage_asan() { ctest_stage asan; }
stage_tsan() { ctest_stage tsan; }

stage_h2spec() {
  in_test_net bash tests/h2spec.sh
}

stage_fuzz() {
  echo "== fuzz"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  FUZZ_SECONDS=${FUZZ_SECONDS:-60} bash fuzz/run.sh
}

stage_deb() {
  # Outside the tests' network namespace: the package's stage downloads a fresh Debian root,
  # whose booted container then has a private network of its own.
  echo "== Debian package (built, checked with lintian, installed and booted under systemd)"
  bash scripts/setup.sh --packages
  if [ "$(id -u)" -eq 0 ]; then
    bash tests/packaging/deb.sh
  else
    sudo env TAMBER_REQUIRE_ALL_STAGES="${TAMBER_REQUIRE_ALL_STAGES:-}" \
      TAMBER_SKIP_LOG="$TAMBER_SKIP_LOG" bash tests/packaging/deb.sh
  fi
}

stage_windows() {
  echo "== windows (cross build, MSI, unit tests and end-to-end tests under Wine)"
  # Installed here, outside the tests' network namespace, which has no way to the archive.
  bash scripts/setup-windows.sh >/dev/null
  # The service under Wine listens on the fixed port too.
  in_test_net bash tests/windows/e2e.sh
}

# run_stage NAME: runs the stage with errors fatal; a skip (exit 77) is noted with its reason
# and the run goes on; a failure ends the run.
run_stage() {
  local stage=$1 status=0
  export TAMBER_SKIP_LOG="$work/skip-$stage"
  : >"$TAMBER_SKIP_LOG"
  set +e
  (
    set -e
    "stage_$stage"
  )
  status=$?
  set -e
  if [ "$status" -eq 0 ]; then
    ran+=("$stage")
  elif [ "$status" -eq 77 ]; then
    skipped+=("$stage: $(paste -sd ';' "$TAMBER_SKIP_LOG" | grep . || echo 'no reason given')")
  else
    echo "test.sh: stage '$stage' FAILED (exit status $status)" >&2
    summary "$stage"
    exit "$status"
  fi
}

if is_selected setup; then run_stage setup; fi

# The supervisor refuses programs on noexec mounts; give its test one when we may mount.
if [ "$(id -u)" -eq 0 ] && mount -t tmpfs -o noexec,size=16m tmpfs "$noexec_dir" 2>/dev/null; then
  export TAMBER_TEST_NOEXEC_DIR=$noexec_dir
fi

# The tests of the real executable listen on its fixed port 47890, which lies in Linux's range
# of ports for outgoing connections: any other test's connection could hold it just then. So
# the tests run in a network namespace of their own (as root, or where user namespaces are
# allowed) in which the port is reserved for listening. Where there is none to be had, every
# test that opens connections takes the port's lock instead, which keeps them apart.
if [ "$(id -u)" -eq 0 ]; then netns=(unshare -n); else netns=(unshare -rn); fi
reserve_port='ip link set lo up && echo 47890 >/proc/sys/net/ipv4/ip_local_reserved_ports'
if "${netns[@]}" sh -c "$reserve_port" >/dev/null 2>&1; then
  in_test_net() { "${netns[@]}" sh -c "$reserve_port"' && exec "$@"' sh "$@"; }
  port_lock=OFF
else
  echo "(no network namespace of our own here: the tests that connect share the port's lock)"
  in_test_net() { "$@"; }
  port_lock=ON
fi

for stage in "${selected[@]}"; do
  [ "$stage" = setup ] || run_stage "$stage"
done
summary
