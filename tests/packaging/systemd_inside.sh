#!/bin/bash
# The checks of tests/packaging/systemd.sh, run inside the booted container as a unit once the
# system is up. Writes what it checks to /var/tmp/stage/output (the unit's standard output) and
# its verdict to /var/tmp/stage/rc; the unit then powers the container off. Every wait is
# bounded.
#
# The single-quoted arguments of eval are scripts, expanded each time a wait tries them:
# shellcheck disable=SC2016
set -uo pipefail

STAGE=/var/tmp/stage
touch "$STAGE/started"
# shellcheck source=../support/checks.sh
source "$STAGE/checks.sh"

NEXT="$(cat "$STAGE/next-version")"
TOKEN_FILE=/etc/tamber-helper/token
RESERVED=/proc/sys/net/ipv4/ip_local_reserved_ports
CHILD=/usr/lib/tamber-helper/tamber-demo-child
URL=http://127.0.0.1:47890
token="$(cat "$TOKEN_FILE")"

# wait_for SECONDS COMMAND...: until COMMAND succeeds, within SECONDS.
wait_for() {
  local tenths=$(($1 * 10))
  shift
  for _ in $(seq 1 "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}
fails() { ! "$@"; }
api() { curl -s -m 10 -H "x-tamber-helper-token: $token" "$@"; }
ping_answers() { [ "$(api "$URL/ping")" = ok ]; }
state() { systemctl show -P "$1" tamber-helper; }
reserved() { tr ',' '\n' <"$RESERVED" | grep -qx "$1"; }
alive() { [ -d "/proc/$1" ] && ! grep -q '^State:.*zombie' "/proc/$1/status"; }
write_calls() { awk '/^syscw/ {print $2}' "/proc/$1/io" 2>/dev/null || echo 0; }
# The demo child writes a line a second: two more writes within a bounded wait.
writing() {
  local before
  before="$(write_calls "$1")"
  wait_for 30 eval "[ \"\$(write_calls $1)\" -ge $((before + 2)) ]"
}
# The processes other than the child that hold the child's standard-error pipe.
pipe_readers() {
  local pid
  for fd in /proc/[0-9]*/fd/*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "$pipe" ] || continue
    pid="${fd#/proc/}"
    pid="${pid%%/*}"
    [ "$pid" = "$child" ] || cat "/proc/$pid/comm"
  done | sort -u
}
# The inode of the socket listening on 127.0.0.1:47890 (hex 0100007F:BB12, state 0A), and
# whether process $1 holds socket $2.
listener_inode() { awk '$2 == "0100007F:BB12" && $4 == "0A" { print $10; exit }' /proc/net/tcp; }
holds_socket() {
  local fd
  [ -n "$2" ] || return 1
  for fd in "/proc/$1/fd/"*; do
    [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$2]" ] && return 0
  done
  return 1
}
no_pipe_holders() { [ -z "$(for fd in /proc/[0-9]*/fd/*; do [ "$(readlink "$fd" 2>/dev/null)" = "$pipe" ] && echo x; done)" ]; }

echo "== as booted"
check "the service is active" wait_for 60 eval '[ "$(systemctl is-active tamber-helper)" = active ]'
check "ping over HTTP/1.1" equals "$(api --http1.1 "$URL/ping")" ok
check "ping over HTTP/2 with prior knowledge" equals "$(api --http2-prior-knowledge "$URL/ping")" ok
check "HTTP/2 it is" equals "$(api --http2-prior-knowledge -o /dev/null -w '%{http_version}' "$URL/ping")" 2
check "a wrong token is refused" \
  equals "$(curl -s -m 5 -H 'x-tamber-helper-token: wrong' "$URL/ping")" Unauthorized
check "systemctl status tells where it listens" equals "$(state StatusText)" "Listening on 127.0.0.1:47890"
check "port 47890 reserved before the start" reserved 47890
check "the socket unit is enabled and active" \
  equals "$(systemctl is-enabled tamber-helper.socket) $(systemctl is-active tamber-helper.socket)" \
  "enabled active"
check "the service serves on the very socket systemd holds" \
  eval 'inode="$(listener_inode)"; holds_socket 1 "$inode" && holds_socket "$(state MainPID)" "$inode"'

echo "== the token"
check "the token: 64 hex digits" matches "$token" '^[0-9a-f]{64}$'
check "the token: root:tamber-helper, mode 640" \
  equals "$(stat -c '%U:%G %a' "$TOKEN_FILE")" "root:tamber-helper 640"
check "its folder, there before with mode 755: root:tamber-helper, mode 750" \
  equals "$(stat -c '%U:%G %a' /etc/tamber-helper)" "root:tamber-helper 750"
check "tamber-helper is a system group" \
  test "$(getent group tamber-helper | cut -d: -f3)" -lt 1000
useradd -m desktop && useradd -m other && adduser --quiet desktop tamber-helper
check "a member of the group reads the token" equals "$(runuser -u desktop -- cat "$TOKEN_FILE")" "$token"
check "another user cannot" fails runuser -u other -- cat "$TOKEN_FILE" 2>/dev/null

echo "== the administrators' record in the journal, with who asked"
# A client in the token's group starts the demo child, is refused a start and stops it; a user
# outside it tries a token twice on one connection. Each leaves one line with the uid and the
# process (curl) that asked: at info for the start and stop, at warning for the refusal and the
# rejected tokens, so that -p warning shows those alone. The child is stopped again here, and
# the service restarted.
desktop_uid="$(id -u desktop)"
other_uid="$(id -u other)"
as_desktop() { runuser -u desktop -- curl -s -m 10 -H "x-tamber-helper-token: $token" "$@"; }
as_desktop -H 'content-type: application/json' \
  --data "{\"path\":\"$CHILD\",\"arg\":\"journal\"}" "$URL/start" >/dev/null
as_desktop -H 'content-type: application/json' --data '{"path":"/bin/sh","arg":"x"}' \
  "$URL/start" >/dev/null
as_desktop -X POST "$URL/stop" >/dev/null
runuser -u other -- curl -s -m 10 -H 'x-tamber-helper-token: a-guess' \
  -o /dev/null "$URL/ping" -o /dev/null "$URL/ping"
journal() { journalctl -q -u tamber-helper -o cat "$@"; }
in_journal() { journal "${@:2}" | grep -qE "$1"; }
# The program is what the kernel shows as the process's executable. Where this container was
# booted from a chroot through a bind mount (the fresh-root run), the kernel names it by a path
# from outside the container, so the path may have a prefix before /usr/bin/curl.
curl_of() { printf 'uid %s pid [0-9]+ \\("(/[^"]*)?/usr/bin/curl"\\)$' "$1"; }
failed_before_journal=$failed
check "the start is in the journal, with the requesting uid" wait_for 30 in_journal \
  "^start of \"$CHILD\" with argument \"journal\" allowed: started pid [0-9]+; requested by $(curl_of "$desktop_uid")"
check "the refusal, at warning" in_journal \
  "^start of \"/bin/sh\" with argument \"x\" refused: its SHA-256 digest is [0-9a-f]{64}, not the allowed one; requested by $(curl_of "$desktop_uid")" \
  -p warning
check "the stop, naming the process it ended" in_journal \
  "^stop: ended pid [0-9]+; requested by $(curl_of "$desktop_uid")"
check "the rejected tokens, one line for the connection, at warning" wait_for 30 in_journal \
  "^rejected tokens: 2 on one connection, from $(curl_of "$other_uid")" -p warning
check "-p warning leaves the start out" fails in_journal "^start of .* allowed: started" -p warning
check "the token is not in the journal" lacks "$(journal)" "$token"
# What the journal held, for a failure above: its lines name no token.
if [ "$failed" -gt "$failed_before_journal" ]; then
  journal | tail -n 20 | sed 's/^/  journal: /'
fi
# A fresh instance, whose log holds none of this block's lines, for the checks that follow.
systemctl restart tamber-helper
wait_for 60 ping_answers

echo "== the demo child outlives stop and restart"
check "the demo child starts" \
  equals "$(api -H 'content-type: application/json' -w '%{http_code}' \
    --data "{\"path\":\"$CHILD\",\"arg\":\"systemd\"}" "$URL/start")" 200
child="$(pgrep -f "^$CHILD systemd" | head -n 1)"
pipe="$(readlink "/proc/$child/fd/2")"
check "its greeting reaches the logs" \
  wait_for 30 eval '[ "$(api "$URL/logs" | head -n 1)" = "Hello from the Tamber demo child, systemd!" ]'
systemctl stop tamber-helper
check "systemctl stop: inactive, exit code 0, no failure" \
  equals "$(systemctl is-active tamber-helper) $(state ExecMainStatus) $(state Result)" "inactive 0 success"
sleep 5
check "the child is alive 5 s after the stop" alive "$child"
check "and still writing" writing "$child"
check "the drain alone reads its pipe" equals "$(pipe_readers)" tamber-drain
systemctl start tamber-helper
systemctl restart tamber-helper
sleep 5
check "the child is alive 5 s after a restart" alive "$child"
check "and still writing" writing "$child"
check "the restarted service answers" ping_answers

echo "== READY=1 only once the port accepts"
systemctl stop tamber-helper
# Each check below starts the unit; none of them may run into its start rate limit.
systemctl reset-failed tamber-helper
# By hand the service binds the port itself: beside the socket unit, which holds it, it cannot.
hand_status=0
timeout 60 /usr/sbin/tamber-helper --auth-token-file "$TOKEN_FILE" </dev/null >/dev/null \
  2>"$STAGE/by-hand.err" || hand_status=$?
check "by hand, with the socket unit holding the port: exit code 69" equals "$hand_status" 69
check "and it says why" \
  contains "$(cat "$STAGE/by-hand.err")" "cannot bind the listening socket: Address already in use"
# With the socket unit down another process can take the port; the socket unit then cannot
# bind it, and the service does not start.
systemctl stop tamber-helper.socket tamber-helper 2>/dev/null
/usr/sbin/tamber-helper --auth-token-file "$TOKEN_FILE" </dev/null >/dev/null 2>&1 &
squatter=$!
wait_for 30 ping_answers
start_status=0
timeout 120 systemctl start tamber-helper 2>/dev/null || start_status=$?
check "systemctl start fails with the port taken" test "$start_status" -ne 0
check "the socket unit failed, the service did not start" \
  equals "$(systemctl is-failed tamber-helper.socket) $(systemctl is-active tamber-helper)" \
  "failed inactive"
kill -TERM "$squatter"
wait "$squatter"
systemctl reset-failed tamber-helper.socket
mv "$TOKEN_FILE" "$TOKEN_FILE.away"
start_status=0
timeout 120 systemctl start tamber-helper 2>/dev/null || start_status=$?
check "without its token it fails with exit code 78, not restarted" \
  equals "$start_status $(state ExecMainStatus) $(state NRestarts)" "1 78 0"
mv "$TOKEN_FILE.away" "$TOKEN_FILE"
systemctl reset-failed tamber-helper
start_status=0
timeout 120 systemctl start tamber-helper || start_status=$?
check "a start with the port free succeeds" equals "$start_status" 0
check "and the port answers the moment it returns" equals "$(api "$URL/ping")" ok

echo "== the port reservation merges"
echo 48270-48279 >"$RESERVED"
systemctl restart tamber-helper
check "a restart adds 47890 to a list already set, keeping it" equals "$(cat "$RESERVED")" "47890,48270-48279"

echo "== a restarted service takes back the child"
demo_children() { pgrep -f "^$CHILD " | sort; }
# takes_back HOW: with $child started before the service came back from HOW, the new instance
# shows the child's later lines, a stop ends it, and a start leaves exactly one child, which
# the checks after this follow.
takes_back() {
  check "$1: the child's later lines reach the logs" \
    wait_for 30 eval 'api "$URL/logs" | grep -q "^tick "'
  check "$1: /stop answers 200" \
    equals "$(api -X POST -o /dev/null -w '%{http_code}' "$URL/stop")" 200
  check "$1: and ends the child started before, within 1 s" wait_for 1 fails alive "$child"
  check "$1: /start answers 200" \
    equals "$(api -H 'content-type: application/json' -o /dev/null -w '%{http_code}' \
      --data "{\"path\":\"$CHILD\",\"arg\":\"systemd\"}" "$URL/start")" 200
  check "$1: and leaves exactly one child" equals "$(demo_children | wc -l)" 1
  child="$(demo_children | head -n 1)"
  pipe="$(readlink "/proc/$child/fd/2")"
}
systemctl restart tamber-helper
check "the restarted service answers" wait_for 60 ping_answers
takes_back "systemctl restart"
crashed="$(state MainPID)"
kill -SEGV "$crashed"
check "a crash (SIGSEGV) restarts the service" \
  wait_for 60 eval '[ "$(state MainPID)" != "$crashed" ] && ping_answers'
takes_back "a crash restart"
check "one drain serves every instance" equals "$(pgrep -x tamber-drain | wc -l)" 1
check "the service alone is found by its name" equals "$(pgrep -x tamber-helper)" "$(state MainPID)"
check "and by its path" equals "$(pgrep -f /usr/sbin/tamber-helper)" "$(state MainPID)"

echo "== upgrade to $NEXT"
echo 48300 >"$RESERVED"
upgrade_status=0
apt-get install -y -q "$STAGE/next.deb" >"$STAGE/upgrade.log" 2>&1 || upgrade_status=$?
check "apt upgrades the package" equals "$upgrade_status $(dpkg-query -W -f='${Version}' tamber-helper)" "0 $NEXT"
check "the upgrade keeps the token" equals "$(cat "$TOKEN_FILE")" "$token"
check "and its rights" equals "$(stat -c '%U:%G %a' "$TOKEN_FILE")" "root:tamber-helper 640"
check "the upgrade printed no token" lacks "$(cat "$STAGE/upgrade.log")" "$token"
check "the upgraded service answers" wait_for 60 ping_answers
check "the upgrade added 47890 to a list already set, keeping it" equals "$(cat "$RESERVED")" "47890,48300"
check "the child is alive after the upgrade" alive "$child"
check "and still writing" writing "$child"

echo "== the upgraded service takes back the child"
takes_back "the upgrade"

echo "== remove, purge"
apt-get remove -y -q tamber-helper >"$STAGE/remove.log" 2>&1
check "remove stops the service" fails ping_answers
check "remove takes the program away" absent /usr/sbin/tamber-helper
check "remove keeps the token" equals "$(cat "$TOKEN_FILE" 2>/dev/null)" "$token"
check "the child is alive after the remove" alive "$child"
check "and still writing" writing "$child"
apt-get purge -y -q tamber-helper >"$STAGE/purge.log" 2>&1
check "purge removes the token and its folder" absent /etc/tamber-helper
check "purge removes the unit's enablement" \
  absent /etc/systemd/system/multi-user.target.wants/tamber-helper.service
kill -KILL "$child"
check "once the child has ended, nothing holds its pipe" wait_for 30 no_pipe_holders
check "and no drain is left" wait_for 30 eval '[ -z "$(pgrep -x tamber-drain)" ]'

echo "== the port is never free for another user while the package is installed"
# Another user, outside the token's group, binds 127.0.0.1:47890 (and 0.0.0.0:47890) whenever
# it can, and records whatever reaches it; the desktop user runs the Python example client.
check "purge took out 47890, which the package had reserved, and kept the rest" \
  eval 'fails reserved 47890 && reserved 48300'
check "purge removes the socket unit's enablement" \
  absent /etc/systemd/system/sockets.target.wants/tamber-helper.socket
binder() {  # binder NAME: starts port_binder.py as "other", recording into $STAGE/binder-NAME
  mkdir -p "$STAGE/binder-$1"
  chown other "$STAGE/binder-$1"
  runuser -u other -- python3 "$STAGE/port_binder.py" "$STAGE/binder-$1" "$STAGE/binder-$1/stop" &
}
stop_binder() {  # stop_binder NAME PID
  touch "$STAGE/binder-$1/stop"
  wait "$2"
}
binder edge
edge_binder=$!
check "with nothing installed the other user binds the port (the binder works)" \
  wait_for 30 test -s "$STAGE/binder-edge/bound"
# An administrator's own reservation, there before the install: a purge must leave it.
echo 47890,48300 >"$RESERVED"
install_status=0
apt-get install -y -q "$STAGE/first.deb" >"$STAGE/held-install.log" 2>&1 || install_status=$?
held_line="$(tr -d '\r' <"$STAGE/held-install.log" | grep '^tamber-helper: ')"
check "an install while the port is held succeeds" \
  equals "$install_status $(dpkg-query -W -f='${Status}' tamber-helper)" "0 install ok installed"
check "and says so in one line, naming the holder and what to do" \
  equals "$held_line" "tamber-helper: port 127.0.0.1:47890 is held by process $(pgrep -u other -f port_binder.py | head -n 1) (python3) of user other, so the service cannot listen there; end that program, then: systemctl start tamber-helper"
check "the socket unit failed" equals "$(systemctl is-failed tamber-helper.socket)" failed
stop_binder edge "$edge_binder"
start_status=0
timeout 120 systemctl start tamber-helper || start_status=$?
check "once the port is free, the line's command starts the service" \
  equals "$start_status $(systemctl is-active tamber-helper.socket tamber-helper | tr '\n' ' ')" \
  "0 active active "
token="$(cat "$TOKEN_FILE")"
check "and it answers" ping_answers

socket_before="$(listener_inode)"
socket_since="$(systemctl show -P ActiveEnterTimestampMonotonic tamber-helper.socket)"
binder loop
loop_binder=$!
# The desktop user's client runs again and again through all that follows (a run cut by a
# restart fails, and the next begins), and so does a ping with the token every 50 ms.
touch "$STAGE/clients-run"
(
  while [ -e "$STAGE/clients-run" ]; do
    runuser -u desktop -- python3 "$STAGE/tamber_client.py" "$CHILD" restarts >/dev/null 2>&1 &&
      echo ok >>"$STAGE/clients-ok"
    sleep 0.2
  done
) &
clients=$!
(
  while [ -e "$STAGE/clients-run" ]; do
    api "$URL/ping" >/dev/null
    sleep 0.05
  done
) &
pings=$!
client_runs() { if [ -e "$STAGE/clients-ok" ]; then wc -l <"$STAGE/clients-ok"; else echo 0; fi; }
check "the binder is trying" \
  wait_for 60 eval '[ "$(cat "$STAGE/binder-loop/attempts" 2>/dev/null || echo 0)" -ge 50 ]'
check "the client runs" wait_for 60 eval '[ "$(client_runs)" -ge 1 ]'
runs_before="$(client_runs)"
restart_failures=0
for _ in $(seq 1 20); do
  timeout 120 systemctl restart tamber-helper || restart_failures=$((restart_failures + 1))
done
check "20 restarts in a row, each one ready (no start limit reached)" equals "$restart_failures" 0
crash_failures=0
for _ in $(seq 1 5); do
  crashed="$(state MainPID)"
  restarts="$(state NRestarts)"
  kill -SEGV "$crashed"
  # shellcheck disable=SC2016
  wait_for 60 eval '[ "$(state NRestarts)" -gt '"$restarts"' ] && [ "$(state ActiveState)" = active ] &&
    [ "$(state MainPID)" != '"$crashed"' ] && [ "$(state MainPID)" != 0 ]' ||
    crash_failures=$((crash_failures + 1))
done
check "5 crashes (SIGSEGV), each restarted" equals "$crash_failures" 0
upgrade_status=0
apt-get install -y -q "$STAGE/next.deb" >"$STAGE/held-upgrade.log" 2>&1 || upgrade_status=$?
check "an upgrade among them" equals "$upgrade_status $(dpkg-query -W -f='${Version}' tamber-helper)" "0 $NEXT"
check "the upgraded service answers" wait_for 60 ping_answers
check "the client ran on through all of it" wait_for 60 eval "[ \"\$(client_runs)\" -gt $runs_before ]"
rm -f "$STAGE/clients-run"
wait "$clients" "$pings"
client_status=0
runuser -u desktop -- python3 "$STAGE/tamber_client.py" "$CHILD" after >"$STAGE/client-after.log" 2>&1 ||
  client_status=$?
check "the example client works after all of it" equals "$client_status" 0
check "the very same listening socket throughout, never closed" \
  equals "$(listener_inode) $(systemctl show -P ActiveEnterTimestampMonotonic tamber-helper.socket)" \
  "$socket_before $socket_since"
stop_binder loop "$loop_binder"
check "the binder kept trying" test "$(cat "$STAGE/binder-loop/attempts")" -ge 100
check "the other user never bound the port" absent "$STAGE/binder-loop/bound"
check "and never received a byte, the token least of all" absent "$STAGE/binder-loop/received"
# What a started program inherits: neither the variables that passed the socket nor the socket.
api -H 'content-type: application/json' --data "{\"path\":\"$CHILD\",\"arg\":\"inherits\"}" \
  "$URL/start" >/dev/null
inheritor="$(pgrep -f "^$CHILD inherits" | head -n 1)"
check "a started program has no LISTEN_PID or LISTEN_FDS" \
  eval '[ -n "$inheritor" ] && ! tr "\0" "\n" <"/proc/$inheritor/environ" | grep -q "^LISTEN_"'
check "nor the listening socket" fails holds_socket "$inheritor" "$(listener_inode)"
api -X POST "$URL/stop" >/dev/null
apt-get purge -y -q tamber-helper >"$STAGE/held-purge.log" 2>&1
check "purge leaves 47890 reserved when the administrator had reserved it" \
  equals "$(cat "$RESERVED")" "47890,48300"
for leftover in $(pgrep -f "^$CHILD "); do kill -KILL "$leftover"; done

report "inside the container"
echo $? >"$STAGE/rc"
