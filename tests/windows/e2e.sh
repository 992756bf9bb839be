#!/usr/bin/env bash
# End-to-end tests of the Windows build under Wine.
#
# Cross-builds tamber-helper.exe (allowing the digest of the Windows fixture child), runs the
# portable and Win32 unit tests as Windows executables, then, in a fresh Wine prefix with a
# persistent wineserver of its own:
#   1. runs the service by hand: one error line naming code 1063, exit code 1;
#   2. registers it with `sc create` (token flag on its command line) and starts it;
#   3. drives it from Linux with curl over HTTP/1.1 and HTTP/2 (prior knowledge);
#   4. stops it with `sc stop`: the process ends with exit code 0, its child keeps running;
#   5. starts it with the token flag as a start argument, which wins over the registered one.
# Every wait is a bounded loop. The prefix and its wineserver are removed at the end.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
BUILD="${TAMBER_WIN_E2E_BUILD:-$ROOT/build/windows-e2e}"
JOBS="${TAMBER_JOBS:-4}"
PORT=47890
SERVICE=TamberHelperService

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

# ---- build ---------------------------------------------------------------------------------
bash scripts/setup-windows.sh >/dev/null

echo "== cross build"
cmake --preset windows -B "$BUILD" >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target tamber-fixture-child-win tamber-probe-win >/dev/null
FIXTURE_DIGEST="$(sha256sum "$BUILD/tests/tamber-fixture-child-win.exe" | cut -d' ' -f1)"
cmake --preset windows -B "$BUILD" -DTAMBER_HELPER_EXPECTED_SHA256="$FIXTURE_DIGEST" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

# ---- Wine prefix ---------------------------------------------------------------------------
WORK="$(mktemp -d /tmp/tamber-e2e.XXXXXX)"
export WINEPREFIX="$WORK/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

cleanup() {
  # Ends this prefix's wineserver and with it every Windows process of the run.
  WINEPREFIX="$WORK/prefix" wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX="$WORK/prefix" wineserver -w >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

win() { wine "$@" </dev/null; }
winpath() { local p="${1//\//\\}"; printf 'Z:%s' "$p"; }

echo "== Wine prefix in $WORK"
mkdir -p "$WINEPREFIX"
wineserver -p
win wineboot -i >/dev/null 2>&1
# A prefix just made is still busy finishing its set-up; a restarted server starts it cold,
# the way a machine boots, and only then is the control manager dependable.
wineserver -k
wineserver -w
wineserver -p
# The first program after boot brings up the desktop's services; a hand-run dispatcher call
# could otherwise connect to the pipe of a service that is just being started.
win cmd /c exit 0 >/dev/null 2>&1 || true
for _ in $(seq 1 50); do
  state="$(win sc query PlugPlay | tr -d '\r' | sed -n 's/^ *STATE *: *[0-9]* *//p')"
  [ "$state" = RUNNING ] && break
  sleep 0.2
done

mkdir -p "$WORK/bin"
cp "$BUILD/src/tamber-helper.exe" "$BUILD/tests/tamber-fixture-child-win.exe" \
  "$BUILD/tests/tamber-probe-win.exe" "$WORK/bin/"
HELPER="$WORK/bin/tamber-helper.exe"
CHILD_WIN="$(winpath "$WORK/bin/tamber-fixture-child-win.exe")"
OTHER_WIN="$(winpath "$WORK/bin/tamber-probe-win.exe")"
probe() { win "$WORK/bin/tamber-probe-win.exe" "$@" | tr -d '\r' || true; }

TOKEN1="e2e-token-registered"
TOKEN2="e2e-token-start-argument"
printf '  %s\r\n' "$TOKEN1" >"$WORK/token1"
printf '%s\n' "$TOKEN2" >"$WORK/token2"

# ---- 1. started by hand --------------------------------------------------------------------
echo "== 1. started by hand"
set +e
wine "$HELPER" </dev/null >"$WORK/hand.out" 2>"$WORK/hand.err"
hand_status=$?
set -e
check "exit code 1" equals "$hand_status" 1
check "exactly one line on standard error" equals "$(wc -l <"$WORK/hand.err" | tr -d ' ')" 1
check "the line names Winapi and 1063" \
  grep -qE '^Error: Winapi\(Os \{ code: 1063, kind: Uncategorized, message: ".+" \}\)$' \
  "$WORK/hand.err"
check "no CR in the line" lacks "$(cat "$WORK/hand.err")" $'\r'
check "nothing on standard output" equals "$(cat "$WORK/hand.out")" ""

# ---- 2. registered and started -------------------------------------------------------------
echo "== 2. sc create, sc start"
if curl -s -m 1 -o /dev/null "http://127.0.0.1:$PORT/" 2>/dev/null; then
  echo "port $PORT is already in use on this machine; stop whatever listens there" >&2
  exit 1
fi
# Right after boot Wine's control manager may still be settling and drop a request: each
# step is repeated (boundedly) until the control manager shows its effect.
# (Wine's sc prints nothing at all when its standard error is /dev/null.)
service_state() { win sc query "$SERVICE" | tr -d '\r' | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
for _ in $(seq 1 20); do
  [ -n "$(service_state)" ] && break
  win sc create "$SERVICE" \
    binPath= "$(winpath "$HELPER") --auth-token-file $(winpath "$WORK/token1")" >>"$WORK/sc.log" 2>&1 || true
  sleep 0.2
done
check "sc create registered the service" equals "$(service_state)" STOPPED ||
  cat "$WORK/sc.log"
# start_service [ARGS...]: sc start until the service runs (bounded).
start_service() {
  for _ in $(seq 1 20); do
    win sc start "$SERVICE" "$@" >>"$WORK/sc.log" 2>&1 || true
    for _ in $(seq 1 10); do
      [ "$(service_state)" = RUNNING ] && return 0
      sleep 0.2
    done
  done
  return 1
}
check "sc start" start_service

# Waits (bounded) until the service answers a ping with TOKEN; the status code is printed.
wait_for_ping() {
  local token="$1" code=""
  for _ in $(seq 1 150); do
    code="$(curl -s -m 2 -o /dev/null -w '%{http_code}' -H "x-tamber-helper-token: $token" \
      "http://127.0.0.1:$PORT/ping" || true)"
    [ "$code" = 200 ] && break
    sleep 0.2
  done
  echo "$code"
}
check "listening on 127.0.0.1:$PORT" equals "$(wait_for_ping "$TOKEN1")" 200
check "sc query shows running" contains "$(win sc query "$SERVICE" | tr -d '\r')" "RUNNING"

# ---- 3. the HTTP API -----------------------------------------------------------------------
echo "== 3. HTTP API"
# request PROTOCOL TOKEN METHOD ROUTE [BODY]: prints "status|body"
request() {
  local protocol="$1" token="$2" method="$3" route="$4" body="${5-}"
  local args=(-s -m 10 -o "$WORK/body" -w '%{http_code}' -X "$method"
    -H "x-tamber-helper-token: $token")
  if [ "$protocol" = h2 ]; then args+=(--http2-prior-knowledge); else args+=(--http1.1); fi
  if [ -n "$body" ]; then args+=(-H 'content-type: application/json' --data-binary "$body"); fi
  local status
  status="$(curl "${args[@]}" "http://127.0.0.1:$PORT/$route" || echo "curl-failed")"
  printf '%s|%s' "$status" "$(cat "$WORK/body" 2>/dev/null)"
}
json_string() { python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$1"; }
start_body() { printf '{"path":%s,"arg":%s}' "$(json_string "$1")" "$(json_string "$2")"; }

OTHER_DIGEST="$(sha256sum "$WORK/bin/tamber-probe-win.exe" | cut -d' ' -f1)"
MISMATCH="The SHA256 hash of the program requesting execution is: $OTHER_DIGEST. The helper program only allows execution of applications with the SHA256 hash: $FIXTURE_DIGEST."
for protocol in h1 h2; do
  check "$protocol ping" equals "$(request $protocol "$TOKEN1" GET ping)" "200|ok"
  check "$protocol wrong token" equals "$(request $protocol wrong GET ping)" "401|Unauthorized"
  check "$protocol start of another program" \
    equals "$(request $protocol "$TOKEN1" POST start "$(start_body "$OTHER_WIN" x)")" "200|$MISMATCH"
done

ARG='two words "quoted" and C:\back\slash\'
ESCAPED_ARG='two words "quoted" and C:\x5cback\x5cslash\x5c'
# wait_for_log TEXT: the logs (bounded wait) once they hold TEXT, else the last logs seen.
wait_for_log() {
  local logs=""
  for _ in $(seq 1 100); do
    logs="$(request h1 "$TOKEN1" GET logs)"
    case "$logs" in *"$1"*) break ;; esac
    sleep 0.1
  done
  printf '%s' "$logs"
}
child_pid() { printf '%s' "$1" | { grep -oE 'pid [0-9]+' || true; } | tail -n 1 | cut -d' ' -f2; }

check "start of the allowed program" \
  equals "$(request h1 "$TOKEN1" POST start "$(start_body "$CHILD_WIN" "$ARG")")" "200|"
logs="$(wait_for_log "crlf line")"
check "the child got exactly one argument" contains "$logs" $'argc 1\n'
check "the argument arrived unchanged" contains "$logs" $'\n\narg '"$ESCAPED_ARG"$'\n'
check "a CR LF line is an entry of its own" contains "$logs" $'\n\ncrlf line'
# (The shell drops the body's final LF, so the CR check below is what shows the cut.)
check "no CR in the logs" lacks "$logs" $'\r'
# The module path reads as after a start by hand, not in the \\?\ form of the held handle.
check "the child's module path is its plain path" \
  contains "$logs" $'\n\nmodule '"${CHILD_WIN//\\/\\x5c}"$'\n'
first_pid="$(child_pid "$logs")"
check "the child runs" equals "$(probe alive "$first_pid")" running

check "stop" equals "$(request h1 "$TOKEN1" POST stop)" "200|"
check "the child is gone after stop" equals "$(probe alive "$first_pid")" ended
check "a second stop finds nothing" equals "$(request h2 "$TOKEN1" POST stop)" "200|"

check "start again over HTTP/2" \
  equals "$(request h2 "$TOKEN1" POST start "$(start_body "$CHILD_WIN" "again")")" "200|"
logs="$(wait_for_log "arg again")"
check "the new child reported its argument" contains "$logs" $'arg again\n'
second_pid="$(child_pid "$logs")"
check "a new child runs" equals "$(probe alive "$second_pid")" running
check "logs over HTTP/2" contains "$(request h2 "$TOKEN1" GET logs)" "arg again"

# ---- 4. sc stop ----------------------------------------------------------------------------
echo "== 4. sc stop"
service_pid="$(probe service-pid "$SERVICE")"
# Straight to the file (no filter that would hold the lines back until the end).
win "$WORK/bin/tamber-probe-win.exe" watch "$service_pid" 30000 >"$WORK/watch.out" &
watcher=$!
for _ in $(seq 1 100); do
  grep -q watching "$WORK/watch.out" 2>/dev/null && break
  sleep 0.1
done
check "watching the service process" grep -q watching "$WORK/watch.out"
win sc stop "$SERVICE" >/dev/null || true
wait "$watcher" || true
check "the service process ended with exit code 0" \
  equals "$(tr -d '\r' <"$WORK/watch.out" | grep '^exit' || true)" "exit 0"
check "the child outlived the service" equals "$(probe alive "$second_pid")" running
port_closed=no
for _ in $(seq 1 50); do
  if ! curl -s -m 1 -o /dev/null "http://127.0.0.1:$PORT/ping"; then port_closed=yes; break; fi
  sleep 0.1
done
check "the port is closed" equals "$port_closed" yes

# ---- 5. token from the start arguments -----------------------------------------------------
echo "== 5. start arguments win"
for _ in $(seq 1 50); do
  [ "$(service_state)" = STOPPED ] && break
  sleep 0.1
done
check "sc start with the token flag" start_service --auth-token-file "$(winpath "$WORK/token2")"
check "serving with the start argument's token" equals "$(wait_for_ping "$TOKEN2")" 200
check "the registered token is refused" equals "$(request h1 "$TOKEN1" GET ping)" "401|Unauthorized"
win sc stop "$SERVICE" >/dev/null || true
win sc delete "$SERVICE" >/dev/null || true

# ---- unit tests as Windows executables -----------------------------------------------------
echo "== unit tests under Wine"
if ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure >"$WORK/ctest.log" 2>&1; then
  passed=$((passed + 1))
  echo "ok     unit tests under Wine: $(grep -E 'tests passed' "$WORK/ctest.log")"
else
  failed=$((failed + 1))
  echo "FAILED unit tests under Wine"
  tail -n 40 "$WORK/ctest.log"
fi

echo "windows e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
