# shellcheck shell=bash
# How a test stage that cannot run here says so (sourced by tests/h2spec.sh and
# tests/packaging/systemd.sh). A skip is never a pass: the stage prints why and exits 77, the
# code CTest's SKIP_RETURN_CODE and scripts/test.sh count as skipped, and scripts/test.sh
# lists it with its reason in the summary at the end of the run.
#
#   TAMBER_REQUIRE_ALL_STAGES=1  turns every skip into a failure (.ci/run sets it: CI has
#                                everything each stage needs, so a skip there is a fault)
#   TAMBER_SKIP_LOG=FILE         where the reason is appended, one line (scripts/test.sh)
SKIPPED=77

# skip_stage REASON...: ends the script as skipped, or failed where every stage must run.
skip_stage() {
  if [ "${TAMBER_REQUIRE_ALL_STAGES:-}" = 1 ]; then
    echo "FAILED: $* (this run needs every stage to run: TAMBER_REQUIRE_ALL_STAGES=1)" >&2
    exit 1
  fi
  echo "SKIPPED: $*"
  if [ -n "${TAMBER_SKIP_LOG:-}" ]; then printf '%s\n' "$*" >>"$TAMBER_SKIP_LOG"; fi
  exit "$SKIPPED"
}
