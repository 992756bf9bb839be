#!/usr/bin/env bash
# HTTP/2 conformance: h2spec 2.0.0 against a release build of the service on its fixed port,
# prior knowledge over cleartext. Run it where nothing else listens on 47890 (scripts/test.sh
# runs it in the tests' network namespace). It fails below H2SPEC_NEEDED (145) of h2spec's 146
# cases: the one left is the invalid preface, which a port shared with HTTP/1.1 cannot pass
# (bytes that are not the preface are an HTTP/1.1 request, answered as one).
#
# h2spec speaks no token, so its requests are answered 401; it looks at frames, not statuses.
# H2SPEC names the binary; by default the one in shared/tools/ beside the repository. Where
# there is none (a clone of one's own), the stage says so and exits 77, a skip (a failure
# under TAMBER_REQUIRE_ALL_STAGES=1, as in CI: tests/support/skip.sh).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
# shellcheck source=support/skip.sh
source "$ROOT/tests/support/skip.sh"
H2SPEC="${H2SPEC:-$ROOT/../shared/tools/h2spec}"
NEEDED="${H2SPEC_NEEDED:-145}"
PORT=47890

echo "== h2spec (HTTP/2 conformance, release build)"
if [ ! -x "$H2SPEC" ]; then
  skip_stage "no h2spec at $H2SPEC: HTTP/2 conformance not checked"
fi

WORK="$(mktemp -d /tmp/tamber-h2spec.XXXXXX)"
service=""
cleanup() {
  if [ -n "$service" ]; then
    kill -TERM "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

if ! { cmake --preset release && cmake --build --preset release -j "${TAMBER_JOBS:-$(nproc)}"; } \
  >"$WORK/build.log" 2>&1; then
  tail -n 40 "$WORK/build.log"
  echo "h2spec.sh: the release build failed" >&2
  exit 1
fi

od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$WORK/token"
build/release/src/tamber-helper --auth-token-file "$WORK/token" 2>"$WORK/stderr" &
service=$!
listening=""
for _ in $(seq 1 200); do
  if curl -s -o /dev/null "http://127.0.0.1:$PORT/ping"; then
    listening=yes
    break
  fi
  kill -0 "$service" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$listening" ]; then
  cat "$WORK/stderr"
  echo "h2spec.sh: the service did not listen on 127.0.0.1:$PORT" >&2
  exit 1
fi

# Generous time-outs: a busy machine must not fail a case that waits for an answer.
"$H2SPEC" -h 127.0.0.1 -p "$PORT" -P /ping -o 10 >"$WORK/report" 2>&1 || true
summary="$(grep -E '^[0-9]+ tests, [0-9]+ passed' "$WORK/report" | tail -n 1 || true)"
passed="$(sed -E 's/^[0-9]+ tests, ([0-9]+) passed.*/\1/' <<<"$summary")"
if [ -z "$summary" ] || [ "$passed" -lt "$NEEDED" ]; then
  # The failures, as h2spec lists them after its run.
  sed -n '/^Failures:/,$p' "$WORK/report"
  echo "h2spec.sh: ${summary:-no summary from h2spec}; $NEEDED passed cases needed" >&2
  exit 1
fi
sed -n '/^Failures:/,$p' "$WORK/report" | grep '×' | sed -E 's/^ +/  failed: /' || true
echo "h2spec: $summary"
