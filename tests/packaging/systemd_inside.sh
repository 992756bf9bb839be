#!/bin/bash
# The checks of tests/packaging/systemd.sh, run inside the booted container as a unit once the
# system is up. Writes what it checks to /var/tmp/stage/output (the unit's standard output) and
# its verdict to /var/tmp/stage/rc; the unit then powers the container off. Every wait is
# bounded.
set -uo pipefail

STAGE=/var/tmp/stage
touch "$STAGE/started"
# shellcheck source=../support/checks.sh
source "$STAGE/checks.sh"

VERSION="$(cat "$STAGE/version")"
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
curl_of() { printf 'uid %s pid [0-9]+ \\("/usr/bin/curl"\\)$' "$1"; }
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
/usr/sbin/tamber-helper --auth-token-file "$TOKEN_FILE" </dev/null >/dev/null 2>&1 &
squatter=$!
wait_for 30 ping_answers
start_status=0
timeout 120 systemctl start tamber-helper 2>/dev/null || start_status=$?
check "systemctl start fails with the port taken" test "$start_status" -ne 0
check "exit code 69, not restarted" equals "$(state ExecMainStatus) $(state NRestarts)" "69 0"
kill -TERM "$squatter"
wait "$squatter"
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

report "inside the container"
echo $? >"$STAGE/rc"
