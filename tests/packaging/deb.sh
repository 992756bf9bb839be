#!/usr/bin/env bash
# Builds the Debian package from this source tree and tests it without changing this machine:
#   1. dpkg-buildpackage -b in a copy of the tree (the package lands in a scratch folder);
#   2. the package's files, version, maintainer scripts and lintian (no errors);
#   3. the unit: systemd-analyze verify, and the settings the service relies on;
#   4. dpkg --root into a throwaway root, its maintainer scripts run against that root: the token;
#   5. the installed service, run from there in a private network namespace with the installed
#      token: ping over HTTP/1.1 and HTTP/2, a start of the shipped demo child, SIGTERM ends it
#      with exit code 0;
#   6. remove keeps the token, purge removes it.
# Needs root (dpkg --root and the network namespace). Every wait is a bounded loop.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
PORT=47890
PACKAGE=tamber-helper

# shellcheck source=../support/checks.sh
source "$ROOT/tests/support/checks.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "deb.sh: run as root (dpkg --root and a private network namespace need it)" >&2
  exit 1
fi

WORK="$(mktemp -d /tmp/tamber-deb.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT

# ---- 1. build ------------------------------------------------------------------------------
echo "== 1. dpkg-buildpackage"
# dpkg-buildpackage writes into the tree and beside it: build a copy of the tracked files (and
# of new ones not yet committed) instead.
mkdir "$WORK/src"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar -c --null -T - | tar -x -C "$WORK/src"
if ! (cd "$WORK/src" && dpkg-buildpackage -b -us -uc -j"${TAMBER_JOBS:-4}") >"$WORK/build.log" 2>&1; then
  tail -n 40 "$WORK/build.log"
  echo "deb.sh: dpkg-buildpackage failed" >&2
  exit 1
fi
VERSION="$(sed -n 's/^project(tamber_helper VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
DEB="$WORK/${PACKAGE}_${VERSION}_$(dpkg --print-architecture).deb"
check "the package is named after the project's version $VERSION" test -f "$DEB"
[ -f "$DEB" ] || { ls "$WORK"; exit 1; }

# ---- 2. contents ---------------------------------------------------------------------------
echo "== 2. contents"
check "version field" equals "$(dpkg-deb -f "$DEB" Version)" "$VERSION"
listing="$(dpkg-deb -c "$DEB" | awk '{print $1, $2, $6}')"
for entry in \
  "-rwxr-xr-x root/root ./usr/sbin/tamber-helper" \
  "-rwxr-xr-x root/root ./usr/lib/tamber-helper/tamber-demo-child" \
  "-rw-r--r-- root/root ./lib/systemd/system/tamber-helper.service" \
  "-rw-r--r-- root/root ./usr/lib/sysctl.d/tamber-helper.conf"; do
  check "ships ${entry##* }" contains "$listing" "$entry"
done
check "ships no token" lacks "$listing" "etc/tamber-helper"
mkdir "$WORK/extracted"
dpkg-deb -x "$DEB" "$WORK/extracted"
check "the sysctl file reserves port $PORT" \
  equals "$(grep -v '^#' "$WORK/extracted/usr/lib/sysctl.d/tamber-helper.conf")" \
  "net.ipv4.ip_local_reserved_ports = $PORT"
lintian --fail-on error --no-tag-display-limit "$DEB" >"$WORK/lintian.log" 2>&1 && lintian_ok=yes || lintian_ok=no
check "lintian finds no error" equals "$lintian_ok" yes || cat "$WORK/lintian.log"

# ---- 3. the unit ---------------------------------------------------------------------------
echo "== 3. systemd unit"
unit="$WORK/extracted/lib/systemd/system/tamber-helper.service"
unit_setting() { sed -n "s/^$1=//p" "$unit"; }
check "Type=notify" equals "$(unit_setting Type)" notify
check "ExecStart with the token file" \
  equals "$(unit_setting ExecStart)" "/usr/sbin/tamber-helper --auth-token-file /etc/tamber-helper/token"
check "Restart=on-failure" equals "$(unit_setting Restart)" on-failure
check "KillMode=process: a started program outlives a stop" equals "$(unit_setting KillMode)" process
# verify wants the units the service depends on and its program beside it: the host's units
# and the package's files in a root of their own.
mkdir -p "$WORK/verify/lib/systemd/system"
cp -r /lib/systemd/system/. "$WORK/verify/lib/systemd/system/"
cp -r "$WORK/extracted/." "$WORK/verify/"
verify_status=0
verify_output="$(systemd-analyze verify --root="$WORK/verify" --man=no \
  /lib/systemd/system/tamber-helper.service 2>&1)" || verify_status=$?
check "systemd-analyze verify passes" equals "$verify_status" 0
# It reports settings it ignores on standard error, with exit code 0.
check "systemd-analyze verify says nothing" equals "$verify_output" ""

# ---- 4. install into a throwaway root ------------------------------------------------------
echo "== 4. dpkg --root"
TARGET="$WORK/root"
mkdir -p "$TARGET/etc" "$TARGET/var/lib/dpkg/info" "$TARGET/var/lib/dpkg/updates" \
  "$TARGET/var/lib/dpkg/triggers"
touch "$TARGET/var/lib/dpkg/status" "$TARGET/var/lib/dpkg/available"
host_token_before="$(ls -ld /etc/tamber-helper 2>&1 || true)"
# The maintainer scripts run here, not chrooted, with DPKG_ROOT naming the root they act on;
# the libraries the program needs are this machine's, not packages of the throwaway root.
dpkg_root() { dpkg --root="$TARGET" --force-script-chrootless --force-depends "$@"; }
install_status=0
dpkg_root -i "$DEB" >"$WORK/install.log" 2>&1 || install_status=$?
check "dpkg -i" equals "$install_status" 0 || cat "$WORK/install.log"
TOKEN_FILE="$TARGET/etc/tamber-helper/token"
check "a token file was created" test -f "$TOKEN_FILE"
check "the token file: root, mode 600" equals "$(stat -c '%U:%G %a' "$TOKEN_FILE")" "root:root 600"
check "its folder: root, mode 700" equals "$(stat -c '%U:%G %a' "$TARGET/etc/tamber-helper")" "root:root 700"
TOKEN="$(cat "$TOKEN_FILE")"
check "the token: 64 hex digits" matches "$TOKEN" '^[0-9a-f]{64}$'
check "the install printed no token" lacks "$(cat "$WORK/install.log")" "$TOKEN"
check "the unit is enabled in the root" \
  test -L "$TARGET/etc/systemd/system/multi-user.target.wants/tamber-helper.service"
check "this machine's /etc is untouched" equals "$(ls -ld /etc/tamber-helper 2>&1 || true)" "$host_token_before"
dpkg_root -i "$DEB" >"$WORK/reinstall.log" 2>&1 || true
check "a reinstall keeps the token" equals "$(cat "$TOKEN_FILE")" "$TOKEN"

# ---- 5. the installed service --------------------------------------------------------------
echo "== 5. the installed service in a private network namespace"
# Runs inside the namespace: prints "name|value" lines that the checks below read.
cat >"$WORK/run.sh" <<'EOF'
set -u
ip link set lo up
target="$1"
token="$(cat "$target/etc/tamber-helper/token")"
"$target/usr/sbin/tamber-helper" --auth-token-file "$target/etc/tamber-helper/token" \
  >"$2/service.out" 2>&1 &
service=$!
code=""
for _ in $(seq 1 100); do
  code="$(curl -s -m 2 -o /dev/null -w '%{http_code}' -H "x-tamber-helper-token: $token" \
    http://127.0.0.1:47890/ping || true)"
  [ "$code" = 200 ] && break
  sleep 0.1
done
echo "ping-h1|$code|$(curl -s -m 5 --http1.1 -H "x-tamber-helper-token: $token" http://127.0.0.1:47890/ping)"
echo "ping-h2|$(curl -s -m 5 --http2-prior-knowledge -H "x-tamber-helper-token: $token" http://127.0.0.1:47890/ping)"
echo "wrong-token|$(curl -s -m 5 -H 'x-tamber-helper-token: wrong' http://127.0.0.1:47890/ping)"
child="$target/usr/lib/tamber-helper/tamber-demo-child"
echo "start|$(curl -s -m 10 -w '%{http_code}' -H "x-tamber-helper-token: $token" \
  -H 'content-type: application/json' --data "{\"path\":\"$child\",\"arg\":\"package\"}" \
  http://127.0.0.1:47890/start)"
logs=""
for _ in $(seq 1 50); do
  logs="$(curl -s -m 5 -H "x-tamber-helper-token: $token" http://127.0.0.1:47890/logs)"
  case "$logs" in *Hello*) break ;; esac
  sleep 0.1
done
echo "logs|$logs" | head -n 1
curl -s -m 10 -o /dev/null -X POST -H "x-tamber-helper-token: $token" http://127.0.0.1:47890/stop
kill -TERM "$service"
wait "$service"
echo "exit|$?"
EOF
run_output="$(unshare -n bash "$WORK/run.sh" "$TARGET" "$WORK" 2>&1 || true)"
field() { printf '%s\n' "$run_output" | sed -n "s/^$1|//p"; }
check "ping over HTTP/1.1" equals "$(field ping-h1)" "200|ok"
check "ping over HTTP/2" equals "$(field ping-h2)" "ok"
check "a wrong token is refused" equals "$(field wrong-token)" "Unauthorized"
check "the shipped demo child is allowed and starts" equals "$(field start)" "200"
check "its greeting reaches the logs" equals "$(field logs)" "Hello from the Tamber demo child, package!"
check "SIGTERM ends the service with exit code 0" equals "$(field exit)" 0 ||
  { printf '%s\n' "$run_output"; cat "$WORK/service.out"; }
check "the service printed no token" lacks "$(cat "$WORK/service.out")" "$TOKEN"

# ---- 6. remove and purge -------------------------------------------------------------------
echo "== 6. remove, purge"
dpkg_root -r "$PACKAGE" >"$WORK/remove.log" 2>&1 || cat "$WORK/remove.log"
check "remove takes the program away" absent "$TARGET/usr/sbin/tamber-helper"
check "remove takes the unit away" absent "$TARGET/lib/systemd/system/tamber-helper.service"
check "remove keeps the token" equals "$(cat "$TOKEN_FILE" 2>/dev/null)" "$TOKEN"
dpkg_root -P "$PACKAGE" >"$WORK/purge.log" 2>&1 || cat "$WORK/purge.log"
check "purge removes the token and its folder" absent "$TARGET/etc/tamber-helper"
check "purge removes the unit's enablement" \
  absent "$TARGET/etc/systemd/system/multi-user.target.wants/tamber-helper.service"

report "debian package"
