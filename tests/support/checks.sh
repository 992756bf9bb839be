# shellcheck shell=bash
# Assertions of the shell-driven tests (tests/windows/e2e.sh, tests/packaging/deb.sh), sourced.
# Each check counts as passed or failed and prints one line; a failing assertion prints what it
# saw. The script ends with `report TITLE`, whose exit status is the verdict.

passed=0
failed=0
check() {  # check NAME COMMAND...: one assertion
  local name="$1"
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok     $name"
  else
    failed=$((failed + 1))
    echo "FAILED $name"
  fi
}
equals() { [ "$1" = "$2" ] || { printf '  expected: %q\n  actual:   %q\n' "$2" "$1"; return 1; }; }
contains() { case "$1" in *"$2"*) return 0 ;; esac; printf '  %q\n  does not contain %q\n' "$1" "$2"; return 1; }
lacks() { case "$1" in *"$2"*) printf '  %q\n  contains %q\n' "$1" "$2"; return 1 ;; esac; return 0; }
matches() { [[ "$1" =~ $2 ]] || { printf '  %q\n  does not match %q\n' "$1" "$2"; return 1; }; }
absent() { [ ! -e "$1" ] || { echo "  $1 exists"; return 1; }; }

report() {  # report TITLE: the closing line, and the verdict as exit status
  echo "$1: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
