#!/usr/bin/env bash
# End-to-end tests of the Windows build under Wine.
#
# Cross-builds tamber-helper.exe (allowing the digest of the Windows fixture child), checks
# that no executable holds two of Asio's thread types, then, in a fresh Wine prefix with a
# persistent wineserver of its own:
#   1. runs the service by hand: one error line naming code 1063, exit code 1;
#   2. registers it with `sc create` (token flag on its command line) and starts it;
#   3. drives it from Linux with curl over HTTP/1.1 and HTTP/2 (prior knowledge);
#      (a stop also ends the helper processes the child started, and their output);
#   4. stops it with `sc stop`: the control manager shows it STOPPED with exit code 0, the
#      process ends with exit code 0, its child keeps running;
#      4b. starts it again, and after its process is killed (taskkill /f) again: each new
#      instance takes back the child the earlier one left, which a stop or a start then ends;
#   5. starts it with the token flag as a start argument, which wins over the registered one;
#   6. in a second fresh prefix with no token, installs the MSI with msiexec /qn alone: the
#      registration, the token it made (and its ACLs), the service running and answering over
#      HTTP/1.1 and HTTP/2, the Add/Remove Programs entry; the same version (and a rebuild of
#      it) installed again leaves one product; the repair form restores a deleted program;
#      sc stop; a major upgrade to the same source built as the next patch version;
#      msiexec /x removes service and files; the token survives all of these; an install
#      whose token rights cannot be set fails; readers that are refused or cannot be resolved
#      fail a repair or an upgrade before anything changes (the old version stays, running);
#      per-user installs are refused; an upgrade whose saved readers stopped resolving keeps
#      the token, into the folder the installed version was put in;
#   7. runs the portable and Win32 unit tests, one Wine process per test executable.
# Between 5 and 6, tamber-token.exe makes a token file in that first prefix: the token, its
# folder's and its own ACLs (from the wineserver's trace: Wine keeps no file ACLs), a second
# run keeping it. Every wait is a bounded loop. The prefix and its wineserver are removed at the end.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
BUILD="${TAMBER_WIN_E2E_BUILD:-$ROOT/build/windows-e2e}"
JOBS="${TAMBER_JOBS:-4}"
PORT=47890
SERVICE=TamberHelperService

# shellcheck source=../support/checks.sh
source "$ROOT/tests/support/checks.sh"

# ---- build ---------------------------------------------------------------------------------
# Installing needs the package archive, which the tests' network namespace cannot reach: the
# test command installs before it enters one, and here we only check.
bash scripts/setup-windows.sh --check >/dev/null

echo "== cross build"
cmake --preset windows -B "$BUILD" >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target tamber-fixture-child-win tamber-probe-win >/dev/null
FIXTURE_DIGEST="$(sha256sum "$BUILD/tests/tamber-fixture-child-win.exe" | cut -d' ' -f1)"
# (The version override of an earlier run's upgrade build is cleared here.)
cmake --preset windows -B "$BUILD" -DTAMBER_HELPER_EXPECTED_SHA256="$FIXTURE_DIGEST" \
  -DTAMBER_HELPER_VERSION_OVERRIDE= >/dev/null
cmake --build "$BUILD" -j "$JOBS"
VERSION="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")"
MSI="$BUILD/tamber-helper-$VERSION-x64.msi"

# ---- one thread implementation per executable ----------------------------------------------
echo "== one Asio thread type in each executable"
# Asio picks posix_thread or win_thread per translation unit, by what that file's includes
# defined before it. A program built from files that picked differently holds both, and its
# inline functions come from either: threads started through one type are joined (or not)
# through the other. The build fixes the pick once for every file; this shows it held.
# asio_thread_types EXE: the thread types that EXE's symbols name, one a line.
asio_thread_types() {
  { x86_64-w64-mingw32-nm -C "$1" 2>/dev/null || true; } |
    grep -oE 'boost::asio::detail::(posix|win)_thread' | sed 's/^boost::asio::detail:://' |
    sort -u || true
}
one_thread_type() {
  local types
  types="$(asio_thread_types "$1")"
  [ "$(printf '%s' "$types" | grep -c .)" -le 1 ] || { echo "  $1 holds: ${types//$'\n'/ }"; return 1; }
}
# A stripped program would show neither and pass unseen: the service must show one.
check "tamber-helper.exe names an Asio thread type" test -n "$(asio_thread_types "$BUILD/src/tamber-helper.exe")"
while IFS= read -r exe; do
  check "one Asio thread type in ${exe#"$BUILD"/}" one_thread_type "$exe"
done < <(find "$BUILD" -name '*.exe' -not -path '*/CMakeFiles/*' | sort)

# ---- Wine prefix ---------------------------------------------------------------------------
WORK="$(mktemp -d /tmp/tamber-e2e.XXXXXX)"
export WINEPREFIX="$WORK/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

cleanup() {
  # Ends each prefix's wineserver and with it every Windows process of the run.
  local prefix
  for prefix in "$WORK/prefix" "$WORK/prefix-msi"; do
    [ -d "$prefix" ] || continue
    WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
    WINEPREFIX="$prefix" wineserver -w >/dev/null 2>&1 || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
# A step that fails outside a check ends the run; say which (a function by its call), since
# its output is often hidden.
failed_step() {
  # Only where the failure ends the run: stretches under `set +e` expect some.
  if [[ $- == *e* ]]; then
    echo "e2e.sh: line $2: \"$3\" failed (exit code $1)" >&2
  fi
  return 0
}
set -E
trap 'failed_step $? "$LINENO" "$BASH_COMMAND"' ERR

win() { wine "$@" </dev/null; }
winpath() { local p="${1//\//\\}"; printf 'Z:%s' "$p"; }

# boot_prefix: makes the prefix WINEPREFIX names and starts it with a wineserver of its own.
boot_prefix() {
  mkdir -p "$WINEPREFIX"
  wineserver -p
  win wineboot -i >/dev/null 2>&1
  # A prefix just made is still busy finishing its set-up; a restarted server starts it cold,
  # the way a machine boots, and only then is the control manager dependable. (A server that
  # has already gone has nothing to stop.)
  wineserver -k || true
  wineserver -w
  wineserver -p
  # The first program after boot brings up the desktop's services; a hand-run dispatcher call
  # could otherwise connect to the pipe of a service that is just being started.
  win cmd /c exit 0 >/dev/null 2>&1 || true
  local state
  for _ in $(seq 1 50); do
    state="$(win sc query PlugPlay | tr -d '\r' | sed -n 's/^ *STATE *: *[0-9]* *//p')"
    [ "$state" = RUNNING ] && break
    sleep 0.2
  done
}

echo "== Wine prefix in $WORK"
boot_prefix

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

# shellcheck disable=SC1003 # a Windows path: its last backslash is part of it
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

# A stop ends the helpers the child started too, and their output with them.
# wait_ended PID: "ended" once the process has ended (bounded wait), else "running".
wait_ended() {
  local state=""
  for _ in $(seq 1 50); do
    state="$(probe alive "$1")"
    [ "$state" = ended ] && break
    sleep 0.1
  done
  printf '%s' "$state"
}
check "start of a child that starts a helper" \
  equals "$(request h1 "$TOKEN1" POST start "$(start_body "$CHILD_WIN" '!spawn-helper')")" "200|"
logs="$(wait_for_log "helper tick")"
helper_pid="$(printf '%s' "$logs" | { grep -oE 'helper [0-9]+' || true; } | tail -n 1 | cut -d' ' -f2)"
check "the helper was started" test "${helper_pid:-0}" -gt 0
check "the helper runs" equals "$(probe alive "$helper_pid")" running
check "stop with a helper" equals "$(request h1 "$TOKEN1" POST stop)" "200|"
check "the helper is gone after stop" equals "$(wait_ended "$helper_pid")" ended

check "start again over HTTP/2" \
  equals "$(request h2 "$TOKEN1" POST start "$(start_body "$CHILD_WIN" "again")")" "200|"
logs="$(wait_for_log "arg again")"
check "the new child reported its argument" contains "$logs" $'arg again\n'
check "no helper line after the stop" lacks "${logs#*arg again}" "helper tick"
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
# stopped_status: sc query's lines once the service shows STOPPED (bounded wait), else the last.
stopped_status() {
  for _ in $(seq 1 50); do
    [ "$(service_state)" = STOPPED ] && break
    sleep 0.1
  done
  win sc query "$SERVICE" | tr -d '\r'
}
reported_stop() {
  local status
  status="$(stopped_status)"
  matches "$status" 'STATE *: *1 *STOPPED' && matches "$status" 'WIN32_EXIT_CODE *: *0 '
}
check "the control manager shows the service STOPPED with exit code 0" reported_stop

# ---- 4b. a restarted service takes back the child -------------------------------------------
echo "== 4b. a restarted service takes back the child"
# The job every child runs in has a name that the child itself keeps open, by which the next
# instance opens it again: after sc stop, and after the service's process was killed. (Wine runs
# every process as one administrator and its Global\ names share one namespace per prefix, so
# the job's security descriptor and who may squat its name are checked by the platform tests'
# own objects only, not across accounts.)
# kill_service: ends the service's process at once (as a crash would), waits until it has gone
# and its port is closed. (What Wine's control manager shows then is not what is checked.)
kill_service() {
  local pid
  pid="$(probe service-pid "$SERVICE")"
  [ "${pid:-0}" -gt 0 ] || return 1
  win taskkill /f /pid "$pid" >>"$WORK/sc.log" 2>&1 || true
  [ "$(wait_ended "$pid")" = ended ] && port_gone
}
port_gone() {
  for _ in $(seq 1 50); do
    curl -s -m 1 -o /dev/null "http://127.0.0.1:$PORT/ping" || return 0
    sleep 0.1
  done
  return 1
}
check "sc start after sc stop" start_service
check "serving again" equals "$(wait_for_ping "$TOKEN1")" 200
check "the child the stopped instance left still runs" equals "$(probe alive "$second_pid")" running
check "stop after sc stop and sc start" equals "$(request h1 "$TOKEN1" POST stop)" "200|"
check "ends the child the stopped instance started" equals "$(wait_ended "$second_pid")" ended

check "start of a child to be left by a killed service" \
  equals "$(request h1 "$TOKEN1" POST start "$(start_body "$CHILD_WIN" '!spawn-helper')")" "200|"
logs="$(wait_for_log "helper tick")"
left_pid="$(child_pid "$logs")"
left_helper="$(printf '%s' "$logs" | { grep -oE 'helper [0-9]+' || true; } | tail -n 1 | cut -d' ' -f2)"
check "it runs, with its helper" equals "$(probe alive "$left_pid") $(probe alive "$left_helper")" \
  "running running"
check "the service's process is killed (taskkill /f)" kill_service
check "the child outlived the killed service" equals "$(probe alive "$left_pid")" running
check "sc start after the kill" start_service
check "serving after the kill" equals "$(wait_for_ping "$TOKEN1")" 200
# Its standard error went with the killed instance: what it writes from now on is lost.
check "start after the kill" \
  equals "$(request h1 "$TOKEN1" POST start "$(start_body "$CHILD_WIN" "after the kill")")" "200|"
logs="$(wait_for_log "arg after the kill")"
replacing_pid="$(child_pid "${logs##*arg after the kill}")"
check "ends the killed instance's child first" equals "$(wait_ended "$left_pid")" ended
check "and its helper" equals "$(wait_ended "$left_helper")" ended
check "and leaves one child, the new one" equals "$(probe alive "$replacing_pid")" running
check "the service's process is killed once more" kill_service
check "sc start after the second kill" start_service
check "serving after the second kill" equals "$(wait_for_ping "$TOKEN1")" 200
check "stop after the second kill" equals "$(request h1 "$TOKEN1" POST stop)" "200|"
check "ends the child the killed instance started" equals "$(wait_ended "$replacing_pid")" ended
win sc stop "$SERVICE" >/dev/null || true
port_gone || true
# The client's check of the listener (examples/windows/listener_check.c, the client guide's
# snippet): with the service stopped anyone may listen on the port, and the check refuses
# such a listener, so the token is never sent to it. Wine cannot show the check accepting the
# service: it gives every listening socket the owner process 0, and its control manager goes
# on showing a service whose process has ended as running, with the old process id.
x86_64-w64-mingw32-gcc -std=c11 -O2 -Wall -Wextra -Werror -o "$WORK/bin/listener-check.exe" \
  examples/windows/listener_check.c -liphlpapi -lws2_32 -ladvapi32
# listener_check: what the check printed, then "exit CODE".
listener_check() {
  local out code=0
  out="$(win "$WORK/bin/listener-check.exe" 2>&1)" || code=$?
  printf '%s exit %s' "$(printf '%s' "$out" | tr -d '\r')" "$code"
}
python3 -c 'import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 47890)); s.listen(); print("listening", flush=True); time.sleep(120)' \
  >"$WORK/foreign.out" &
foreign=$!
for _ in $(seq 1 100); do
  grep -q listening "$WORK/foreign.out" 2>/dev/null && break
  sleep 0.1
done
check "the listener check refuses another listener while the service is stopped" contains \
  "$(listener_check)" "nothing was sent exit 1"
kill "$foreign" 2>/dev/null || true
wait "$foreign" 2>/dev/null || true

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

# ---- tamber-token --------------------------------------------------------------------------
echo "== tamber-token: the token file and its ACLs"
# Wine 8.0 keeps no ACL with a file: reading one back (the probe's sddl, GetNamedSecurityInfoW)
# gives a descriptor made up from the Unix mode bits. So the descriptors are checked as the
# program hands them to the system, from the wineserver's request trace, which
# security_trace.py turns into the SDDL that Windows would read back. The server writes that
# trace to its own standard error, for the clients run with WINEDEBUG=+server: so the prefix's
# server is restarted here with its standard error to a file (and the desktop's services
# brought up untraced first).
cp "$BUILD/src/tamber-token.exe" "$WORK/bin/"
SERVER_TRACE="$WORK/wineserver.trace"
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
wineserver -p 2>"$SERVER_TRACE"
win cmd /c exit 0 >/dev/null 2>&1 || true
TOKEN_FOLDER_WIN='C:\ProgramData\TamberTokenTest'
TOKEN_FILE_WIN="$TOKEN_FOLDER_WIN\\token"
TOKEN_FILE="$WINEPREFIX/drive_c/ProgramData/TamberTokenTest/token"
# token_tool RUN ARGS...: runs tamber-token.exe traced; its standard output goes to RUN.out, its
# standard error to RUN.err, the server's trace of the run to RUN; prints the exit code.
token_tool() {
  local run="$1" code=0 before
  shift
  before="$(wc -l <"$SERVER_TRACE")"
  WINEDEBUG=+server wine "$WORK/bin/tamber-token.exe" "$@" </dev/null >"$run.out" 2>"$run.err" ||
    code=$?
  tail -n "+$((before + 1))" "$SERVER_TRACE" >"$run"
  echo "$code"
}
sd_of() { python3 "$ROOT/tests/windows/security_trace.py" "$1" "$2"; }
FOLDER_SDDL='O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)'
FILE_SDDL='O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)'

check "a fresh folder: exit code 0" \
  equals "$(token_tool "$WORK/token-run1" --readers S-1-5-32-545 "$TOKEN_FILE_WIN")" 0
check "nothing on standard output" equals "$(cat "$WORK/token-run1.out")" ""
# (Its standard error also holds the wine launcher's remarks when WINEDEBUG is not -all.)
check "no error line" lacks "$(cat "$WORK/token-run1.err")" "tamber-token"
made_token="$(cat "$TOKEN_FILE" 2>/dev/null || true)"
check "the token file holds 64 hex digits and nothing else" \
  matches "$made_token" '^[0-9a-f]{64}$'
check "the token was printed nowhere" \
  lacks "$(cat "$WORK/token-run1" "$WORK/token-run1.out" "$WORK/token-run1.err")" "${made_token:-no token}"
check "the folder was made with a protected DACL: SYSTEM, Administrators full, Users read" \
  equals "$(sd_of "$WORK/token-run1" "$TOKEN_FOLDER_WIN")" "$FOLDER_SDDL"
check "the token file too (from the temporary file renamed over it)" \
  equals "$(sd_of "$WORK/token-run1" "$TOKEN_FILE_WIN")" "$FILE_SDDL"
check "nothing but the token in the folder" \
  equals "$(ls -A "$(dirname "$TOKEN_FILE")")" token
check "the probe reads a descriptor back" \
  matches "$(probe sddl "$TOKEN_FILE_WIN")" '^O:[^ ]+D:'

check "a second run: exit code 0" \
  equals "$(token_tool "$WORK/token-run2" --readers S-1-5-32-545 "$TOKEN_FILE_WIN")" 0
check "the second run keeps the token" equals "$(cat "$TOKEN_FILE")" "$made_token"
check "and sets the folder's DACL again" \
  equals "$(sd_of "$WORK/token-run2" "$TOKEN_FOLDER_WIN")" "$FOLDER_SDDL"
check "and the file's" equals "$(sd_of "$WORK/token-run2" "$TOKEN_FILE_WIN")" "$FILE_SDDL"

check "without --readers: exit code 0" \
  equals "$(token_tool "$WORK/token-run3" "$TOKEN_FILE_WIN")" 0
check "without --readers: SYSTEM and Administrators alone" \
  equals "$(sd_of "$WORK/token-run3" "$TOKEN_FILE_WIN")" 'O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)'
check "--replace: exit code 0" \
  equals "$(token_tool "$WORK/token-run4" --replace --readers Users "$TOKEN_FILE_WIN")" 0
check "--replace writes a new token" test "$made_token" != "$(cat "$TOKEN_FILE")"
check "--readers by name gives the same DACL" \
  equals "$(sd_of "$WORK/token-run4" "$TOKEN_FILE_WIN")" "$FILE_SDDL"
check "a usage error: exit code 2" equals "$(token_tool "$WORK/token-run5" --bogus)" 2
check "an unknown account: exit code 1" \
  equals "$(token_tool "$WORK/token-run6" --readers no-such-account-x "$TOKEN_FILE_WIN")" 1
check "which says so" contains "$(tr -d '\r' <"$WORK/token-run6.err")" \
  "tamber-token: looking up the account 'no-such-account-x': "

# What may not be taken over, and a token planted beforehand. Wine shows a file or folder of
# another Unix user as another owner's and the Unix mode bits as the DACL, so those are
# modelled here; it can make no junction (mklink /J fails) and shows a Unix symbolic link as a
# plain folder, so the refusal of reparse points cannot be tried under it.
PLANTED='planted-token-known-to-its-author'
printf '%s' "$PLANTED" >"$TOKEN_FILE"
chmod 666 "$TOKEN_FILE"
check "a planted token anyone could write: exit code 0" \
  equals "$(token_tool "$WORK/token-run7" --readers S-1-5-32-545 "$TOKEN_FILE_WIN")" 0
check "the planted token is replaced" matches "$(cat "$TOKEN_FILE")" '^[0-9a-f]{64}$'
check "and one line says why" contains "$(tr -d '\r' <"$WORK/token-run7.err")" \
  "tamber-token: writing a new token to '$TOKEN_FILE_WIN': its DACL gives S-1-1-0 access to it"
check "which never quotes it" lacks "$(cat "$WORK/token-run7.err")" "$PLANTED"
OTHERS_FOLDER="$WINEPREFIX/drive_c/ProgramData/TamberTokenOther"
OPEN_FOLDER="$WINEPREFIX/drive_c/ProgramData/TamberTokenOpen"
mkdir -p "$OTHERS_FOLDER" "$OPEN_FOLDER"
chmod 755 "$OTHERS_FOLDER"
chmod 777 "$OPEN_FOLDER"
refused_paths=('C:\ProgramData\TamberTokenOpen\token' 'C:\token' 'C:\ProgramData\..\token')
if chown nobody "$OTHERS_FOLDER" 2>/dev/null; then
  refused_paths+=('C:\ProgramData\TamberTokenOther\token')
else
  echo "  (not root: no folder of another user's to refuse)"
fi
for refused in "${refused_paths[@]}"; do
  check "refused with exit code 1: $refused" \
    equals "$(token_tool "$WORK/token-refused" "$refused")" 1
  check "saying why: $refused" contains "$(cat "$WORK/token-refused.err")" "tamber-token: refusing the folder"
done
if [ "$(stat -c %U "$OTHERS_FOLDER")" = nobody ]; then
  check "another user's folder is left as it was" \
    equals "$(stat -c '%U %a' "$OTHERS_FOLDER") $(ls -A "$OTHERS_FOLDER")" "nobody 755 "
fi
check "a folder anyone may write to is left as it was" \
  equals "$(stat -c '%U %a' "$OPEN_FOLDER") $(ls -A "$OPEN_FOLDER")" "root 777 "
check "no token in the root" test ! -e "$WINEPREFIX/drive_c/token"

# ---- 6. the MSI ----------------------------------------------------------------------------
echo "== 6. MSI: silent install, the same version again, repair, upgrade, uninstall in a fresh prefix"
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
export WINEPREFIX="$WORK/prefix-msi"
boot_prefix
# The install's custom action sets the token's ACLs: this prefix's server is traced as for
# tamber-token above, and the ACLs read from the trace.
MSI_TRACE="$WORK/wineserver-msi.trace"
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
wineserver -p 2>"$MSI_TRACE"
win cmd /c exit 0 >/dev/null 2>&1 || true

# The same source under the next patch number, for the major upgrade; then the project's
# version once more, built again: another package of the same product.
IFS=. read -r major minor patch <<<"$VERSION"
UPGRADE_VERSION="$major.$minor.$((patch + 1))"
cp "$MSI" "$WORK/"
cmake -B "$BUILD" -DTAMBER_HELPER_VERSION_OVERRIDE="$UPGRADE_VERSION" >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target tamber-helper-msi >/dev/null
UPGRADE_MSI="$BUILD/tamber-helper-$UPGRADE_VERSION-x64.msi"
cp "$UPGRADE_MSI" "$WORK/"
cmake -B "$BUILD" -DTAMBER_HELPER_VERSION_OVERRIDE= >/dev/null
rm -f "$MSI"
cmake --build "$BUILD" -j "$JOBS" --target tamber-helper-msi >/dev/null
REBUILT_MSI="$WORK/rebuilt-${MSI##*/}"
cp "$MSI" "$REBUILT_MSI"
MSI="$WORK/${MSI##*/}"
UPGRADE_MSI="$WORK/${UPGRADE_MSI##*/}"

INSTALL_DIR="$WINEPREFIX/drive_c/Program Files/Tamber"
TOKEN_DIR="$WINEPREFIX/drive_c/ProgramData/Tamber"
TOKEN_DIR_WIN='C:\ProgramData\Tamber'
TOKEN_FILE_WIN='C:\ProgramData\Tamber\token'
SERVICE_KEY='HKLM\System\CurrentControlSet\Services\TamberHelperService'
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
SETTINGS_KEY='HKLM\Software\Tamber\TamberHelperService'
# Each msiexec run writes the installer's verbose log to a file of its own, which MSI_LOG then
# names (the custom actions' lines begin with "tamber: ").
MSI_RUNS=0
next_msi_log() {
  MSI_RUNS=$((MSI_RUNS + 1))
  MSI_LOG="$WORK/msi-$MSI_RUNS.log"
}
msi_log_text() { tr -d '\r' <"$MSI_LOG" 2>/dev/null || true; }
# msiexec ARGS...: msiexec ARGS /qn, its output to msiexec.log.
msiexec() {
  next_msi_log
  win msiexec "$@" /qn /l*v "$(winpath "$MSI_LOG")" >>"$WORK/msiexec.log" 2>&1
}
# traced_msiexec TRACE ARGS...: the same, with the server's trace of it (the custom action's
# requests among them) written to TRACE.
traced_msiexec() {
  local trace="$1" before code=0
  shift
  before="$(wc -l <"$MSI_TRACE")"
  next_msi_log
  WINEDEBUG=+server wine msiexec "$@" /qn /l*v "$(winpath "$MSI_LOG")" </dev/null \
    >>"$WORK/msiexec.log" 2>&1 || code=$?
  tail -n "+$((before + 1))" "$MSI_TRACE" >"$trace"
  return "$code"
}
registry_value() {  # registry_value KEY NAME: the data of one value
  win reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
service_value() { registry_value "$SERVICE_KEY" "$1"; }
# Version of the installed products named "Tamber helper service", one line each.
installed_versions() {
  win reg query "$UNINSTALL_KEY" /s 2>/dev/null | tr -d '\r' | awk '
    /^HKEY/ { name = ""; version = "" }
    /^ *DisplayName / { sub(/^ *DisplayName *REG_SZ */, ""); name = $0 }
    /^ *DisplayVersion / { sub(/^ *DisplayVersion *REG_SZ */, ""); version = $0 }
    name == "Tamber helper service" && version != "" { print version; name = "" }'
}
# The file version in an executable's version resource (its fixed part), as major.minor.patch.
file_version() {
  python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
at = data.find(struct.pack("<I", 0xFEEF04BD))
if at < 0:
    sys.exit("no version resource")
most, least = struct.unpack_from("<II", data, at + 8)
print(f"{most >> 16}.{most & 0xFFFF}.{least >> 16}")
PY
}
# has_icon EXE ICO: EXE's resources hold every image of ICO (an icon resource holds the image's
# bytes as the .ico file has them).
has_icon() {
  python3 - "$1" "$2" <<'PY'
import struct, sys
exe, ico = (open(path, "rb").read() for path in sys.argv[1:3])
for n in range(struct.unpack_from("<H", ico, 4)[0]):
    size, offset = struct.unpack_from("<II", ico, 6 + 16 * n + 8)
    if ico[offset:offset + size] not in exe:
        sys.exit(f"  image {n} of {sys.argv[2]} is not in {sys.argv[1]}")
PY
}
property_of() { msiinfo export "$1" Property | tr -d '\r' | sed -n "s/^$2\t//p"; }
package_code() { msiinfo suminfo "$1" | sed -n 's/^Revision number (UUID): //p'; }
# name_uuid NAMESPACE NAME: the name-based (SHA-1) UUID, in the form Windows Installer writes.
name_uuid() {
  python3 -c 'import sys, uuid; print("{%s}" % str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' "$1" "$2"
}
# packed_guid GUID: the form of the installer's own keys (the hex digits of each of the first
# three groups reversed, of the last two swapped pairwise).
packed_guid() {
  python3 -c '
import sys
g = sys.argv[1].strip("{}").split("-")
pairs = lambda s: "".join(s[i + 1] + s[i] for i in range(0, len(s), 2))
print(g[0][::-1] + g[1][::-1] + g[2][::-1] + pairs(g[3]) + pairs(g[4]))' "$1"
}
unix_path() { local p="${1#C:\\}"; printf '%s/drive_c/%s' "$WINEPREFIX" "${p//\\//}"; }
port_closed() {
  for _ in $(seq 1 50); do
    curl -s -m 1 -o /dev/null "http://127.0.0.1:$PORT/ping" || return 0
    sleep 0.1
  done
  return 1
}
differs() { [ -n "$1" ] && [ -n "$2" ] && [ "$1" != "$2" ] && return 0; echo "  values: '$1' '$2'"; return 1; }

UPGRADE_CODE="$(property_of "$MSI" UpgradeCode)"
PRODUCT_CODE="$(property_of "$MSI" ProductCode)"
check "the MSI carries the project's version" equals "$(property_of "$MSI" ProductVersion)" "$VERSION"
check "its ProductCode is the name-based UUID of the UpgradeCode and the version" \
  equals "$PRODUCT_CODE" "$(name_uuid "$UPGRADE_CODE" "$VERSION")"
check "a rebuild of $VERSION is another package" \
  differs "$(package_code "$MSI")" "$(package_code "$REBUILT_MSI")"
check "of the same product" equals "$(property_of "$REBUILT_MSI" ProductCode)" "$PRODUCT_CODE"
check "version $UPGRADE_VERSION is another product of the same UpgradeCode" \
  equals "$(property_of "$UPGRADE_MSI" ProductCode) $(property_of "$UPGRADE_MSI" UpgradeCode)" \
  "$(name_uuid "$UPGRADE_CODE" "$UPGRADE_VERSION") $UPGRADE_CODE"

# What Wine cannot show is read from the package's tables: Windows Installer's refusal of a
# rebuild (1638), an upgrade's rollback to the old version (6d), EstimatedSize (Wine writes 0), the
# recovery actions (Wine keeps none) and what the service install's Vital flag does.
# (Wine's msiexec exits with the low byte of the installer's code: 1603 is 67.)
FAILED_1603=67
table() { msiinfo export "$MSI" "$1" | tr -d '\r' | tail -n +4; }
sequence_of() { table InstallExecuteSequence | awk -F'\t' -v a="$1" '$1 == a { print $3 }'; }
custom_type() { table CustomAction | awk -F'\t' -v a="$1" '$1 == a { print $2 }'; }
check "the old version is removed inside the upgrade's transaction (after InstallInitialize)" \
  equals "$(sequence_of InstallInitialize) $(sequence_of RemoveExistingProducts)" "1500 1501"
check "the readers are checked before InstallInitialize" \
  test "$(sequence_of PrepareToken)" -lt "$(sequence_of InstallInitialize)"
check "tamber-helper.exe is a versioned file" \
  equals "$(table File | awk -F'\t' '$1 == "HelperExe" { print $5 }')" "$VERSION.0"
check "with no file hash (hashes are for unversioned files)" \
  equals "$(table MsiFileHash | awk -F'\t' '$1 == "HelperExe"')" ""
check "the service install is vital (ErrorControl normal, 0x8000)" \
  equals "$(table ServiceInstall | awk -F'\t' '{ print $6 }')" 32769
check "no immediate custom action carries the no-impersonate flag" \
  equals "$(table CustomAction | awk -F'\t' 'int($2 / 1024) % 2 == 0 && int($2 / 2048) % 2 == 1 { print $1 }')" ""
check "the token step runs as SYSTEM with its arguments as data" \
  equals "$(table CustomAction | awk -F'\t' '$1 == "MakeToken" { print $2 " " $4 }')" "3090 [TamberTokenArguments]"
check "UndoMakeToken is a rollback action as SYSTEM (1+64+256+1024+2048)" \
  equals "$(custom_type UndoMakeToken)" 3393
check "scheduled before the token step it undoes" \
  test "$(sequence_of UndoMakeToken)" -lt "$(sequence_of MakeToken)"
check "the saved readers are written after the token step" \
  test "$(sequence_of MakeToken)" -lt "$(sequence_of WriteRegistryValues)"
check "the recovery actions are set between InstallServices and StartServices" \
  equals "$(custom_type SetRecovery) $(sequence_of InstallServices) $(sequence_of SetRecovery) $(sequence_of StartServices)" \
  "3073 5800 5850 5900"
check "a launch condition refuses per-user installs" \
  contains "$(table LaunchCondition)" '(ALLUSERS=1 OR ALLUSERS=2) AND NOT MSIINSTALLPERUSER="1"'

check "no token before the install" absent "$TOKEN_DIR"
check "msiexec /i /qn and nothing else" traced_msiexec "$WORK/install.trace" /i "$(winpath "$MSI")"
check "the program is installed" test -f "$INSTALL_DIR/tamber-helper.exe"
check "its version resource shows $VERSION" equals "$(file_version "$INSTALL_DIR/tamber-helper.exe")" "$VERSION"
check "the token program is installed" test -f "$INSTALL_DIR/tamber-token.exe"
check "one product of version $VERSION is registered" equals "$(installed_versions)" "$VERSION"
# Windows Installer quotes the program's path in the command line; Wine's does not.
check "registered command line" matches "$(service_value ImagePath)" \
  '^"?C:\\Program Files\\Tamber\\tamber-helper\.exe"? --auth-token-file "C:\\ProgramData\\Tamber\\token"$'
check "own process" equals "$(service_value Type)" 0x10
check "automatic start" equals "$(service_value Start)" 0x2
check "runs as LocalSystem" equals "$(service_value ObjectName)" LocalSystem
check "display name" equals "$(service_value DisplayName)" "Tamber helper service"
check "description" contains "$(service_value Description)" "127.0.0.1:$PORT"

made_token="$(cat "$TOKEN_DIR/token" 2>/dev/null || true)"
check "the install made a token: 64 hex digits" matches "$made_token" '^[0-9a-f]{64}$'
check "printed nowhere" lacks "$(cat "$WORK/msiexec.log" "$WORK/install.trace")" "${made_token:-no token}"
check "its folder: a protected DACL, SYSTEM and Administrators full, Users read" \
  equals "$(sd_of "$WORK/install.trace" "$TOKEN_DIR_WIN")" "$FOLDER_SDDL"
check "the token file: SYSTEM and Administrators full, Users read" \
  equals "$(sd_of "$WORK/install.trace" "$TOKEN_FILE_WIN")" "$FILE_SDDL"
check "the probe reads the token's descriptor back" matches "$(probe sddl "$TOKEN_FILE_WIN")" '^O:[^ ]+D:'
check "the readers are kept for upgrades and repairs" \
  equals "$(registry_value "$SETTINGS_KEY" TokenReaders)" S-1-5-32-545
# shellcheck disable=SC1003 # a Windows path: its last backslash is part of it
check "and the install folder" \
  equals "$(registry_value "$SETTINGS_KEY" InstallDir)" 'C:\Program Files\Tamber\'
check "the install's log names the readers" \
  contains "$(msi_log_text)" "tamber: no TOKENREADERS given or saved: the readers are S-1-5-32-545"
check "and the recovery actions set" contains "$(msi_log_text)" "tamber: recovery actions set: restart"
# Wine 8 accepts ChangeServiceConfig2W's failure actions but keeps none, and answers
# QueryServiceConfig2W for them with 124 (ERROR_INVALID_LEVEL); on Windows the probe reads them.
check "the probe reads the recovery actions back (restart twice after 5 s, reset after a day)" \
  matches "$(probe recovery "$SERVICE")" \
  '^(reset 86400 restart 5000 restart 5000 none 0|error QueryServiceConfig2W 124)$'
check "the service runs" equals "$(service_state)" RUNNING
check "and answers with the token from the file" equals "$(wait_for_ping "$made_token")" 200
for protocol in h1 h2; do
  check "installed service: $protocol ping" equals "$(request $protocol "$made_token" GET ping)" "200|ok"
  check "installed service: $protocol wrong token" \
    equals "$(request $protocol wrong GET ping)" "401|Unauthorized"
done

echo "== 6-record. the event source and the record of a refused start"
# The MSI registers the service's event source in the Application log, its message file the
# program, which holds the message table. Wine has no event log: its ReportEventW prints each
# record's text in the eventlog debug channel of the service's process (a Warning event at
# warn+eventlog), and that is what is checked; the event as Event Viewer would store and show
# it, with its level, ID and message-table text, Wine cannot show. (Wine names no owner of a
# TCP connection either, so the records there end with "requested by an unknown requester".)
# The control manager (and with it the service, an automatic one) is brought up again with
# that channel on and its standard error in a file, the server tracing on as before.
EVENT_KEY='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\TamberHelperService'
check "the MSI registered the event source, with the program as its message file" \
  equals "$(registry_value "$EVENT_KEY" EventMessageFile)" 'C:\Program Files\Tamber\tamber-helper.exe'
check "for information, warning and error events" \
  equals "$(registry_value "$EVENT_KEY" TypesSupported)" 0x7
has_message_table() {
  python3 - "$1" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
# The three entries of the one "%1" text, as windmc writes them: length, flags (UTF-16), the
# text with its line end and padding.
if data.count(b"\x0c\x00\x01\x00%\x001\x00\n\x00\x00\x00") < 3:
    sys.exit("  no message table of three entries in " + sys.argv[1])
PY
}
check "the program holds the message table" has_message_table "$INSTALL_DIR/tamber-helper.exe"
EVENT_TRACE="$WORK/eventlog.trace"
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
wineserver -p 2>>"$MSI_TRACE"
WINEDEBUG=warn+eventlog wine cmd /c exit 0 </dev/null >/dev/null 2>"$EVENT_TRACE" || true
check "the service came up again with the control manager" \
  equals "$(wait_for_ping "$made_token")" 200
check "a start of another program is refused" \
  matches "$(request h1 "$made_token" POST start "$(start_body 'C:\windows\system32\cmd.exe' x)")" \
  '^200\|The SHA256 hash of the program requesting execution is: '
check "a wrong token is refused" equals "$(request h1 "$made_token-guess" GET ping)" "401|Unauthorized"
# trace_has PATTERN: the event trace holds a line matching PATTERN (bounded wait).
trace_has() {
  for _ in $(seq 1 100); do
    tr -d '\r' <"$EVENT_TRACE" | grep -qE "$1" && return 0
    sleep 0.1
  done
  echo "  no line matching $1 in:"
  tr -d '\r' <"$EVENT_TRACE" | grep eventlog | tail -n 5
  return 1
}
check "the refusal is a Warning event naming the program, its digest and who asked" trace_has \
  '^[0-9a-f]+:warn:eventlog:ReportEventW L"start of \\"C:.*cmd\.exe\\" with argument \\"x\\" refused: its SHA-256 digest is [0-9a-f]{64}, not the allowed one; requested by '
check "the rejected token is a Warning event once its connection ends" trace_has \
  '^[0-9a-f]+:warn:eventlog:ReportEventW L"rejected tokens: 1 on one connection, from '
check "no token in the records" lacks "$(cat "$EVENT_TRACE")" "$made_token"

# The Add/Remove Programs entry. (EstimatedSize is Windows Installer's own figure from the
# installed files; Wine's installer writes 0, so it is not checked here.)
ARP_KEY="$UNINSTALL_KEY\\$PRODUCT_CODE"
check "Add/Remove Programs: the entry is the ProductCode's" \
  equals "$(registry_value "$ARP_KEY" DisplayName)" "Tamber helper service"
# shellcheck disable=SC1003 # a Windows path: its last backslash is part of it
check "its install location" equals "$(registry_value "$ARP_KEY" InstallLocation)" 'C:\Program Files\Tamber\'
check "its help link: the README installed beside the program" \
  equals "$(registry_value "$ARP_KEY" HelpLink)" 'C:\Program Files\Tamber\README.txt'
check "which is there, the Windows administrator's guide" \
  cmp -s "$ROOT/docs/install-windows.md" "$INSTALL_DIR/README.txt"
product_icon="$(registry_value "HKLM\\Software\\Classes\\Installer\\Products\\$(packed_guid "$PRODUCT_CODE")" ProductIcon)"
check "its icon is registered" matches "$product_icon" '\\TamberHelper\.ico$'
check "and is the project's icon" \
  cmp -s "$ROOT/packaging/windows/tamber-helper.ico" "$(unix_path "$product_icon")"
check "which the program carries too" \
  has_icon "$INSTALL_DIR/tamber-helper.exe" "$ROOT/packaging/windows/tamber-helper.ico"
python3 "$ROOT/packaging/windows/make_icon.py" "$WORK/made.ico"
check "the icon file is what make_icon.py writes" \
  cmp -s "$ROOT/packaging/windows/tamber-helper.ico" "$WORK/made.ico"

echo "== 6b. the same version installed again"
# The very package again finds its product installed and changes nothing; another build of the
# version is the same product. (Windows Installer refuses that other package with 1638,
# "another version of this product is already installed"; Wine's installs nothing either.)
check "msiexec /i of the same MSI again" msiexec /i "$(winpath "$MSI")"
check "one product entry" equals "$(installed_versions)" "$VERSION"
msiexec /i "$(winpath "$REBUILT_MSI")" || true
check "a rebuild of $VERSION over it: still one product entry" \
  equals "$(installed_versions)" "$VERSION"
check "the token is kept" equals "$(cat "$TOKEN_DIR/token")" "$made_token"
check "the service answers" equals "$(wait_for_ping "$made_token")" 200

echo "== 6c. repair"
before_repair_pid="$(probe service-pid "$SERVICE")"
cp "$INSTALL_DIR/tamber-helper.exe" "$WORK/installed-helper.exe"
rm "$INSTALL_DIR/tamber-helper.exe"
# With narrower readers on the same command line: the install sets the token's rights anew.
check "msiexec /i REINSTALL=ALL REINSTALLMODE=vomus" traced_msiexec "$WORK/repair.trace" \
  /i "$(winpath "$MSI")" REINSTALL=ALL REINSTALLMODE=vomus TOKENREADERS=S-1-5-32-544
check "restores the deleted program" cmp -s "$WORK/installed-helper.exe" "$INSTALL_DIR/tamber-helper.exe"
check "keeps the token" equals "$(cat "$TOKEN_DIR/token")" "$made_token"
NARROW_FILE_SDDL='O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BA)'
check "TOKENREADERS given: the token file's readers are the ones named" \
  equals "$(sd_of "$WORK/repair.trace" "$TOKEN_FILE_WIN")" "$NARROW_FILE_SDDL"
check "and kept for the next install" equals "$(registry_value "$SETTINGS_KEY" TokenReaders)" S-1-5-32-544
check "the repaired service answers" equals "$(wait_for_ping "$made_token")" 200
check "restarted by the repair" differs "$before_repair_pid" "$(probe service-pid "$SERVICE")"

echo "== 6c. failed repairs leave the service as it was"
repair_pid="$(probe service-pid "$SERVICE")"
# still_as_it_was WHAT: the service answers from the same process, with the token and the
# readers it had.
still_as_it_was() {
  check "$1: the service still answers" equals "$(request h1 "$made_token" GET ping)" "200|ok"
  check "$1: in the same process" equals "$(probe service-pid "$SERVICE")" "$repair_pid"
  check "$1: the token is unchanged" equals "$(cat "$TOKEN_DIR/token")" "$made_token"
  check "$1: the saved readers are the ones it had" \
    equals "$(registry_value "$SETTINGS_KEY" TokenReaders)" S-1-5-32-544
}
code=0
msiexec /i "$(winpath "$MSI")" REINSTALL=ALL REINSTALLMODE=vomus TOKENREADERS=no-such-account-x ||
  code=$?
check "a repair naming readers that cannot be resolved fails with 1603" equals "$code" "$FAILED_1603"
check "its log says why, and that nothing was changed" contains "$(msi_log_text)" \
  "tamber: TOKENREADERS 'no-such-account-x' is refused (looking up the account 'no-such-account-x': "
still_as_it_was "unresolvable readers"
# A quote in TOKENREADERS. Wine's msiexec mangles quotes on its command line (this value
# arrives cut short), so the same value is also set in a copy of the package itself, the way
# an administrator's edited MSI sets properties, which brings it to the check whole.
QUOTE_READERS='S-1-5-32-545" --replace --"'
code=0
msiexec /i "$(winpath "$MSI")" REINSTALL=ALL REINSTALLMODE=vomus "TOKENREADERS=$QUOTE_READERS" ||
  code=$?
check "TOKENREADERS with a quote on the command line: refused with 1603" \
  equals "$code" "$FAILED_1603"
check "which the log says" contains "$(msi_log_text)" "tamber: TOKENREADERS '"
still_as_it_was "a quote on the command line"
QUOTED_MSI="$WORK/quoted-readers.msi"
cp "$MSI" "$QUOTED_MSI"
msibuild "$QUOTED_MSI" -q "INSERT INTO \`Property\` (\`Property\`, \`Value\`) VALUES ('TOKENREADERS', '$QUOTE_READERS')"
check "the edited package holds the quote" equals "$(property_of "$QUOTED_MSI" TOKENREADERS)" "$QUOTE_READERS"
code=0
msiexec /i "$(winpath "$QUOTED_MSI")" REINSTALL=ALL REINSTALLMODE=vamus || code=$?
check "TOKENREADERS with a quote in the package: refused with 1603" equals "$code" "$FAILED_1603"
check "the log names the value and why" contains "$(msi_log_text)" \
  "tamber: TOKENREADERS '$QUOTE_READERS' is refused (not an account, group or SID: it holds a character that no account name holds"
still_as_it_was "a quote in the package"

installed_pid="$(probe service-pid "$SERVICE")"
win sc stop "$SERVICE" >/dev/null || true
check "sc stop closes the port" port_closed
check "sc stop ends the service process" equals "$(probe alive "$installed_pid")" ended
check "the installed service shows STOPPED with exit code 0" reported_stop

echo "== 6d. major upgrade to $UPGRADE_VERSION"
win sc start "$SERVICE" >>"$WORK/sc.log" 2>&1 || true
check "started again before the upgrade" equals "$(wait_for_ping "$made_token")" 200
old_pid="$(probe service-pid "$SERVICE")"
# Refused before anything is changed: the old version stays, installed and running. A failure
# later on is undone by Windows Installer's rollback, the old version's removal with it, for the
# removal runs inside the upgrade's script. That Wine cannot show: its RemoveExistingProducts
# removes the old version as an installation of its own, which the upgrade's rollback does not
# undo, so under Wine an upgrade failing after that point leaves no version installed.
code=0
msiexec /i "$(winpath "$UPGRADE_MSI")" TOKENREADERS=no-such-account-x || code=$?
check "an upgrade naming readers that cannot be resolved fails with 1603" \
  equals "$code" "$FAILED_1603"
check "$VERSION is still the version installed" equals "$(installed_versions)" "$VERSION"
check "its program is in place" equals "$(file_version "$INSTALL_DIR/tamber-helper.exe")" "$VERSION"
check "its service still runs, in the same process" equals "$(probe service-pid "$SERVICE")" "$old_pid"
check "and answers with the old token" equals "$(request h1 "$made_token" GET ping)" "200|ok"
check "the token is unchanged" equals "$(cat "$TOKEN_DIR/token")" "$made_token"
check "the saved readers too" equals "$(registry_value "$SETTINGS_KEY" TokenReaders)" S-1-5-32-544
check "msiexec /i of version $UPGRADE_VERSION" \
  traced_msiexec "$WORK/upgrade.trace" /i "$(winpath "$UPGRADE_MSI")"
check "only the new version is registered" equals "$(installed_versions)" "$UPGRADE_VERSION"
check "the program is the new build" \
  equals "$(file_version "$INSTALL_DIR/tamber-helper.exe")" "$UPGRADE_VERSION"
check "the command line is kept" contains "$(service_value ImagePath)" \
  '--auth-token-file "C:\ProgramData\Tamber\token"'
check "the token survives the upgrade" equals "$(cat "$TOKEN_DIR/token")" "$made_token"
check "with the readers the installed version was given" \
  equals "$(sd_of "$WORK/upgrade.trace" "$TOKEN_FILE_WIN")" "$NARROW_FILE_SDDL"
check "the upgrade started the service again" equals "$(wait_for_ping "$made_token")" 200
new_pid="$(probe service-pid "$SERVICE")"
check "in a new process" differs "$old_pid" "$new_pid"
check "the old version's process ended" equals "$(probe alive "$old_pid")" ended
for protocol in h1 h2; do
  check "upgraded service: $protocol ping" equals "$(request $protocol "$made_token" GET ping)" "200|ok"
done

echo "== 6e. uninstall"
check "msiexec /x" msiexec /x "$(winpath "$UPGRADE_MSI")"
check "the service is stopped" port_closed
check "its process ended" equals "$(probe alive "$new_pid")" ended
check "the service is deleted" equals "$(service_state)" ""
check "its registry key is gone" equals "$(service_value ImagePath)" ""
check "the program and its folder are gone" absent "$INSTALL_DIR"
check "no product is registered" equals "$(installed_versions)" ""
check "the token survives the uninstall" equals "$(cat "$TOKEN_DIR/token")" "$made_token"

echo "== 6f. an install that cannot set the token's rights"
fails() { ! "$@"; }
check "TOKENREADERS naming no account: the install fails" \
  fails msiexec /i "$(winpath "$MSI")" TOKENREADERS=no-such-account-x
check "no product is registered" equals "$(installed_versions)" ""
check "no service is left" equals "$(service_state)" ""
check "the token is as it was" equals "$(cat "$TOKEN_DIR/token")" "$made_token"

echo "== 6f. a failure after the token step is rolled back"
# The package with one more action after the token step and the recovery actions that fails
# the install (an error action), as any later failure would.
FAILING_MSI="$WORK/failing-late.msi"
cp "$MSI" "$FAILING_MSI"
msibuild "$FAILING_MSI" \
  -q "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('FailOnPurpose', 19, '', 'failing on purpose')" \
  -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('FailOnPurpose', '', 5860)"
code=0
msiexec /i "$(winpath "$FAILING_MSI")" || code=$?
check "with a token there: the install fails with 1603" equals "$code" "$FAILED_1603"
check "nothing is installed" equals "$(installed_versions)|$(service_state)" "|"
check "the token that was there is kept" equals "$(cat "$TOKEN_DIR/token")" "$made_token"
check "its log says no rollback of the token" lacks "$(msi_log_text)" "tamber: rollback"
mv "$TOKEN_DIR" "$WORK/token-dir-aside"
code=0
msiexec /i "$(winpath "$FAILING_MSI")" || code=$?
check "with no token: the install fails with 1603" equals "$code" "$FAILED_1603"
# (No installed file is there: only UndoMakeToken removes these. Wine's log takes no line
# from a rollback action, so the log is not checked.)
check "the token it made is deleted again, with its folder" absent "$TOKEN_DIR"
mv "$WORK/token-dir-aside" "$TOKEN_DIR"

echo "== 6g. per-user installs are refused"
for per_user in 'ALLUSERS=' 'MSIINSTALLPERUSER=1' 'ALLUSERS=2 MSIINSTALLPERUSER=1'; do
  code=0
  # (Unquoted on purpose: the last form is two properties.)
  # shellcheck disable=SC2086
  msiexec /i "$(winpath "$MSI")" $per_user || code=$?
  check "$per_user: refused with 1603" equals "$code" "$FAILED_1603"
  check "$per_user: by the launch conditions, the last action begun" \
    equals "$(msi_log_text | sed -n 's/^Action start [0-9:]*: \(.*\)\.$/\1/p' | tail -n 1)" LaunchConditions
  check "$per_user: nothing is installed" equals "$(installed_versions)|$(service_state)" "|"
done

echo "== 6h. an upgrade whose saved readers no longer resolve, into the folder of the install"
# shellcheck disable=SC1003 # a Windows path: its last backslash is part of it
CUSTOM_DIR_WIN='C:\TamberCustom\'
CUSTOM_DIR="$WINEPREFIX/drive_c/TamberCustom"
check "install $VERSION into $CUSTOM_DIR_WIN" msiexec /i "$(winpath "$MSI")" "INSTALLDIR=$CUSTOM_DIR_WIN"
check "the program is there" test -f "$CUSTOM_DIR/tamber-helper.exe"
check "the folder is kept for upgrades" \
  equals "$(registry_value "$SETTINGS_KEY" InstallDir)" "$CUSTOM_DIR_WIN"
check "the service answers with the token kept from before" equals "$(wait_for_ping "$made_token")" 200
# A name saved by a version that kept names, which no longer resolves (a domain group out of
# reach off the network).
win reg add "$SETTINGS_KEY" /v TokenReaders /t REG_SZ /d 'CONTOSO\Tamber clients' /f >/dev/null 2>&1
check "upgrade to $UPGRADE_VERSION with nothing given" \
  traced_msiexec "$WORK/upgrade-kept.trace" /i "$(winpath "$UPGRADE_MSI")"
check "$UPGRADE_VERSION is the version installed" equals "$(installed_versions)" "$UPGRADE_VERSION"
check "in the folder the installed version was put in" \
  equals "$(file_version "$CUSTOM_DIR/tamber-helper.exe")" "$UPGRADE_VERSION"
check "and not in the default one" absent "$INSTALL_DIR"
check "the log says the token and its rights are kept as they are" contains "$(msi_log_text)" \
  "tamber: the readers saved by the installed version, 'CONTOSO\Tamber clients', cannot be used now ("
check "the token is kept" equals "$(cat "$TOKEN_DIR/token")" "$made_token"
check "and its rights are left alone (nothing set on it)" \
  equals "$(sd_of "$WORK/upgrade-kept.trace" "$TOKEN_FILE_WIN")" ""
check "the saved name is kept for a later upgrade" \
  equals "$(registry_value "$SETTINGS_KEY" TokenReaders)" 'CONTOSO\Tamber clients'
check "the upgraded service answers" equals "$(wait_for_ping "$made_token")" 200
check "msiexec /x" msiexec /x "$(winpath "$UPGRADE_MSI")"
check "the folder of the install is gone" absent "$CUSTOM_DIR"

# ---- unit tests as Windows executables -----------------------------------------------------
echo "== unit tests under Wine"
# One Wine process per test executable, as on Linux, and no second try: a case that hangs or
# crashes only now and then is a fault to find (a mix of thread implementations once made
# these hang in a fixture's teardown). The limit is far beyond a run's few seconds.
for exe in unit_tests windows_platform_tests; do
  if (cd "$BUILD/tests" && timeout 600 wine "./$exe.exe" --gtest_brief=1) \
    </dev/null >"$WORK/$exe.log" 2>&1; then
    passed=$((passed + 1))
    echo "ok     $exe under Wine: $(tr -d '\r' <"$WORK/$exe.log" | grep -E '^\[  PASSED  \]')"
  else
    failed=$((failed + 1))
    echo "FAILED $exe under Wine"
    tr -d '\r' <"$WORK/$exe.log" | tail -n 40
  fi
done

report "windows e2e"
