#!/usr/bin/env bash
# Builds the Debian package from this source tree and tests it without changing this machine:
#   1. dpkg-buildpackage -b in a copy of the tree (the package lands in a scratch folder), with
#      warnings as errors under Debian's hardening flags; a changelog that disagrees with the
#      CMake project's version stops the build;
#   2. the package's files, version and lintian (no error or warning, pedantic tags shown);
#   3. the unit: systemd-analyze verify, and the settings the service relies on;
#   4. tests/packaging/systemd.sh: the package installed with apt into a fresh Debian 12 root,
#      booted under its own systemd (where no container can boot it says why in one line and
#      the whole script exits 77, a skip, once the other checks passed).
# Needs root. Every wait is a bounded loop.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
PORT=47890
PACKAGE=tamber-helper

# shellcheck source=../support/checks.sh
source "$ROOT/tests/support/checks.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "deb.sh: run as root (the systemd stage builds and boots a Debian root)" >&2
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
  "-rwxr-xr-x root/root ./usr/sbin/tamber-token" \
  "-rwxr-xr-x root/root ./usr/lib/tamber-helper/tamber-demo-child" \
  "-rwxr-xr-x root/root ./usr/lib/tamber-helper/reserve-port" \
  "-rw-r--r-- root/root ./lib/systemd/system/tamber-helper.service" \
  "-rw-r--r-- root/root ./lib/systemd/system/tamber-helper.socket" \
  "-rw-r--r-- root/root ./usr/lib/sysctl.d/00-tamber-helper.conf"; do
  check "ships ${entry##* }" contains "$listing" "$entry"
done
check "ships no token" lacks "$listing" "etc/tamber-helper"
mkdir "$WORK/extracted"
dpkg-deb -x "$DEB" "$WORK/extracted"
check "the sysctl file reserves port $PORT" \
  equals "$(grep -v '^#' "$WORK/extracted/usr/lib/sysctl.d/00-tamber-helper.conf" | grep .)" \
  "net.ipv4.ip_local_reserved_ports = $PORT"
# Read before any administrator's file: sysctl.d files are applied in the order of their
# names, and the last to set the list wins.
check "the sysctl file is named to be read first" \
  equals "$(ls "$WORK/extracted/usr/lib/sysctl.d")" "00-tamber-helper.conf"
check "the build warned of nothing (warnings are errors)" lacks "$(cat "$WORK/build.log")" "warning:"
lintian -EviIL +pedantic --fail-on error,warning --no-tag-display-limit "$DEB" >"$WORK/lintian.log" 2>&1 &&
  lintian_ok=yes || lintian_ok=no
check "lintian finds no error or warning" equals "$lintian_ok" yes
[ "$lintian_ok" = yes ] || cat "$WORK/lintian.log"
# The changelog and the CMake project name one version, or nothing is built.
mkdir "$WORK/skewed"
cp -a "$WORK/src/CMakeLists.txt" "$WORK/src/debian" "$WORK/skewed/"
sed -i "1s/(\([0-9.]*\))/(9.9.9)/" "$WORK/skewed/debian/changelog"
skew_status=0
skew_output="$(cd "$WORK/skewed" && make -s -f debian/rules override_dh_auto_configure 2>&1)" || skew_status=$?
check "a changelog that disagrees with the CMake project stops the build" \
  contains "$skew_status $skew_output" "give debian/changelog an entry for $VERSION"

# ---- 3. the unit ---------------------------------------------------------------------------
echo "== 3. systemd unit"
unit="$WORK/extracted/lib/systemd/system/tamber-helper.service"
unit_setting() { sed -n "s/^$1=//p" "$unit"; }
check "Type=notify" equals "$(unit_setting Type)" notify
check "ExecStart with the token file" \
  equals "$(unit_setting ExecStart)" "/usr/sbin/tamber-helper --auth-token-file /etc/tamber-helper/token"
check "Restart=on-failure" equals "$(unit_setting Restart)" on-failure
check "KillMode=process: a started program outlives a stop" equals "$(unit_setting KillMode)" process
check "no restart from a missing token (78) or a port taken (69)" \
  equals "$(unit_setting RestartPreventExitStatus)" "69 78"
check "the port is reserved before every start, outside the sandbox" \
  equals "$(unit_setting ExecStartPre)" "-+/usr/lib/tamber-helper/reserve-port"
check "Documentation names the man page" equals "$(unit_setting Documentation)" "man:tamber-helper(8)"
check "CAP_LEASE stays in the bounding set" lacks "$(unit_setting CapabilityBoundingSet)" CAP_LEASE
check "no ProtectClock (it would shut the program out of devices)" equals "$(unit_setting ProtectClock)" ""
# verify wants the units the service depends on and its program beside it: the host's units
# and the package's files in a root of their own.
mkdir -p "$WORK/verify/lib/systemd/system"
cp -r /lib/systemd/system/. "$WORK/verify/lib/systemd/system/"
cp -r "$WORK/extracted/." "$WORK/verify/"
for unit_name in tamber-helper.service tamber-helper.socket; do
  verify_status=0
  verify_output="$(systemd-analyze verify --root="$WORK/verify" --man=no \
    "/lib/systemd/system/$unit_name" 2>&1)" || verify_status=$?
  check "systemd-analyze verify passes: $unit_name" equals "$verify_status" 0
  # It reports settings it ignores on standard error, with exit code 0.
  check "systemd-analyze verify says nothing: $unit_name" equals "$verify_output" ""
done

echo "== 3b. the socket unit holds the port"
socket_unit="$WORK/extracted/lib/systemd/system/tamber-helper.socket"
socket_setting() { sed -n "s/^$1=//p" "$socket_unit"; }
check "ListenStream=127.0.0.1:$PORT, and nothing else to listen on" \
  equals "$(grep -E '^Listen[A-Za-z]*=' "$socket_unit")" "ListenStream=127.0.0.1:$PORT"
check "one socket, passed to one service (no Accept=yes)" equals "$(socket_setting Accept)" ""
check "the socket is enabled with the sockets" equals "$(socket_setting WantedBy)" sockets.target
check "the socket reserves the port before it binds" \
  equals "$(socket_setting ExecStartPre)" "-/usr/lib/tamber-helper/reserve-port"
check "the service requires the socket" equals "$(unit_setting Requires)" tamber-helper.socket
check "and starts after it" equals "$(unit_setting After)" tamber-helper.socket
check "no start limit that would stop the socket with the service" \
  equals "$(unit_setting StartLimitIntervalSec)" 0
# The maintainer scripts never stop or restart the socket on an upgrade (that would close the
# listening socket and free the port for a moment): they start it, and stop it on remove.
mkdir "$WORK/control"
dpkg-deb -e "$DEB" "$WORK/control"
scripts_text="$(cat "$WORK/control/preinst" "$WORK/control/postinst" "$WORK/control/prerm" \
  "$WORK/control/postrm" 2>/dev/null || true)"
socket_actions="$(printf '%s\n' "$scripts_text" | grep -E 'deb-systemd-invoke .*tamber-helper\.socket' |
  sed 's/^[[:space:]]*//; s/ >.*//' || true)"
check "the scripts only start the socket, and stop it on remove" \
  equals "$socket_actions" "deb-systemd-invoke start 'tamber-helper.socket'
deb-systemd-invoke stop 'tamber-helper.socket'"
# shellcheck disable=SC2016 # the literal test in the script, not an expansion
check "the stop is for a remove alone" \
  contains "$(grep -B2 "deb-systemd-invoke stop 'tamber-helper.socket'" "$WORK/control/prerm")" '"$1" = remove'
check "no preinst stops anything before an upgrade" lacks "$(cat "$WORK/control/preinst" 2>/dev/null || true)" "stop"
check "the service is restarted after an upgrade" \
  contains "$(cat "$WORK/control/postinst")" "deb-systemd-invoke \$_dh_action 'tamber-helper.service'"

# ---- 4. the package under a real systemd ---------------------------------------------------
# Installed with apt into a fresh Debian root and booted there: the install, the service, its
# drain, readiness, the port, the token's rights, upgrade, remove and purge.
systemd_status=0
bash "$ROOT/tests/packaging/systemd.sh" "$DEB" "$WORK/src" || systemd_status=$?
[ "$systemd_status" -eq 0 ] || [ "$systemd_status" -eq 77 ] ||
  check "the package under a booted systemd" false

report "debian package"
# Passed, but not all of it ran: a skip, not a pass.
[ "$systemd_status" -ne 77 ] || exit 77
