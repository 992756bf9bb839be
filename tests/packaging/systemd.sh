#!/usr/bin/env bash
# The Debian package under a real systemd. A fresh Debian 12 root is made with mmdebstrap from
# Debian's packages; the package is installed into it with apt (its dependencies downloaded
# first, the install itself run without network, so that no maintainer script can touch this
# machine's settings); the next version is built from the same tree; then the root is booted
# with systemd-nspawn on a private network, and tests/packaging/systemd_inside.sh runs there as
# a unit after boot: both protocols, the token's owner, group and modes, the port reservation
# merged into a list already set, READY=1 only once the port accepts, the demo child through
# stop, restart, upgrade and remove, the drain gone with it, purge.
#
#   systemd.sh DEB SRC    DEB: the package; SRC: the tree it was built in (built again there,
#                         as the next version, without cleaning first)
#
# Needs root, systemd-nspawn (systemd-container), mmdebstrap and the network for the root's
# packages. Where no container can boot it says why in one line and exits 77, a skip (a
# failure under TAMBER_REQUIRE_ALL_STAGES=1, as in CI: tests/support/skip.sh). Every wait is
# bounded; the container and the root are removed at the end.
#
# The single-quoted mmdebstrap hooks and sh -c scripts are expanded where they run ("$1" is the
# root), and dpkg-query's ${Status} is its own format:
# shellcheck disable=SC2016
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=../support/checks.sh
source "$HERE/../support/checks.sh"
# shellcheck source=../support/skip.sh
source "$HERE/../support/skip.sh"

DEB="$(realpath "$1")"
SRC="$(realpath "$2")"

skip() { skip_stage "the package under a booted systemd not checked: $*"; }
[ "$(id -u)" -eq 0 ] || skip "not root"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (package systemd-container)"
command -v mmdebstrap >/dev/null || skip "no mmdebstrap"

WORK="$(mktemp -d /tmp/tamber-systemd.XXXXXX)"
ROOTFS="$WORK/root"
STAGE="$WORK/stage"
CONTAINER_PID=""
cleanup() {
  if [ -n "$CONTAINER_PID" ] && kill -0 "$CONTAINER_PID" 2>/dev/null; then
    # nspawn takes SIGTERM as the request to shut the container down.
    kill -TERM "$CONTAINER_PID" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$CONTAINER_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$CONTAINER_PID" 2>/dev/null || true
    wait "$CONTAINER_PID" 2>/dev/null || true
  fi
  rm -rf --one-file-system "$WORK"
}
trap cleanup EXIT

# ---- the next version, for the upgrade -----------------------------------------------------
echo "== the next version"
version="$(dpkg-deb -f "$DEB" Version)"
next="${version%.*}.$((${version##*.} + 1))"
arch="$(dpkg --print-architecture)"
{
  printf 'tamber-helper (%s) unstable; urgency=medium\n\n  * Upgrade test build.\n\n' "$next"
  printf ' -- Tamber helper developers <maintainers@tamber-helper.example>  %s\n\n' "$(date -R)"
  cat "$SRC/debian/changelog"
} >"$WORK/changelog"
cp "$WORK/changelog" "$SRC/debian/changelog"
if ! (cd "$SRC" && TAMBER_HELPER_VERSION_OVERRIDE="$next" \
  dpkg-buildpackage -b -us -uc -nc -j"${TAMBER_JOBS:-4}") >"$WORK/next-build.log" 2>&1; then
  tail -n 40 "$WORK/next-build.log"
  echo "systemd.sh: the build of $next failed" >&2
  exit 1
fi
NEXT_DEB="$(dirname "$SRC")/tamber-helper_${next}_${arch}.deb"
check "version $next built" test -f "$NEXT_DEB"

# ---- the root ------------------------------------------------------------------------------
echo "== a fresh Debian 12 root, the package installed with apt"
mkdir -p "$STAGE"
cp "$DEB" "$STAGE/first.deb"
cp "$NEXT_DEB" "$STAGE/next.deb"
cp "$HERE/systemd_inside.sh" "$HERE/../support/checks.sh" "$STAGE/"
# Another user who wants the service's port, and the client whose token must never reach it.
cp "$HERE/port_binder.py" "$HERE/../../examples/python/tamber_client.py" "$STAGE/"
printf '%s\n' "$version" >"$STAGE/version"
printf '%s\n' "$next" >"$STAGE/next-version"
# The checks run as a unit once the system is up, then power the container off.
cat >"$STAGE/tamber-stage.service" <<'EOF'
[Unit]
Description=Checks of the tamber-helper package
After=multi-user.target
SuccessAction=poweroff
FailureAction=poweroff

[Service]
Type=oneshot
ExecStart=/bin/bash /var/tmp/stage/systemd_inside.sh
StandardOutput=append:/var/tmp/stage/output
StandardError=inherit
TimeoutStartSec=900
EOF
# The token's folder is there before the install, too open: the install must mend it. The
# dependencies are downloaded with network; the install runs in a network namespace of its own,
# so its maintainer scripts cannot reach this machine's settings.
host_etc_before="$(ls -ld /etc/tamber-helper 2>&1 || true)"
if ! mmdebstrap --quiet --variant=apt --include=systemd,systemd-sysv,curl,procps,passwd,python3 \
  --customize-hook='mkdir -m 755 "$1/etc/tamber-helper"' \
  --customize-hook="copy-in $STAGE /var/tmp" \
  --customize-hook='chroot "$1" apt-get install -y -q --download-only /var/tmp/stage/first.deb' \
  --customize-hook='unshare -n chroot "$1" apt-get install -y -q /var/tmp/stage/first.deb >"$1/var/tmp/stage/install.log" 2>&1' \
  --customize-hook='cp "$1/var/tmp/stage/tamber-stage.service" "$1/etc/systemd/system/"' \
  --customize-hook='ln -s /etc/systemd/system/tamber-stage.service "$1/etc/systemd/system/multi-user.target.wants/"' \
  bookworm "$ROOTFS" >"$WORK/mmdebstrap.log" 2>&1; then
  tail -n 40 "$WORK/mmdebstrap.log"
  [ -f "$ROOTFS/var/tmp/stage/install.log" ] && tail -n 40 "$ROOTFS/var/tmp/stage/install.log"
  echo "systemd.sh: the root or the install failed" >&2
  exit 1
fi
INSTALLED_TOKEN="$(cat "$ROOTFS/etc/tamber-helper/token")"
check "apt installed the package" \
  equals "$(chroot "$ROOTFS" dpkg-query -W -f='${Status} ${Version}' tamber-helper)" \
  "install ok installed $version"
check "the install printed no token" lacks "$(cat "$ROOTFS/var/tmp/stage/install.log")" "$INSTALLED_TOKEN"
check "this machine's /etc is untouched" equals "$(ls -ld /etc/tamber-helper 2>&1 || true)" "$host_etc_before"

# ---- boot ----------------------------------------------------------------------------------
echo "== booted with systemd-nspawn"
nspawn=(systemd-nspawn -q -D "$ROOTFS" -b --private-network --register=no --keep-unit
  --machine=tamber-stage --console=pipe)
if mountpoint -q /; then
  timeout 1200 "${nspawn[@]}" </dev/null >"$WORK/boot.log" 2>&1 &
else
  # In a chroot whose root is no mount point (as in a fresh-root run of the test command)
  # nspawn cannot make its mounts private: give it a root that is one, the same tree bound onto
  # a folder of its own in a mount namespace of its own.
  mkdir "$WORK/newroot"
  timeout 1200 unshare -m --propagation unchanged sh -c \
    'mount --rbind / "$1" && mount --make-rslave "$1" && shift && exec chroot "$0" "$@"' \
    "$WORK/newroot" "$WORK/newroot" "${nspawn[@]}" </dev/null >"$WORK/boot.log" 2>&1 &
fi
CONTAINER_PID=$!
done_file="$ROOTFS/var/tmp/stage/rc"
for _ in $(seq 1 9000); do
  [ -f "$done_file" ] && break
  kill -0 "$CONTAINER_PID" 2>/dev/null || break
  sleep 0.1
done
if [ ! -f "$ROOTFS/var/tmp/stage/started" ]; then
  why="$(grep -v '^$' "$WORK/boot.log" | tail -n 1)"
  skip "the container did not boot: ${why:-no output from systemd-nspawn}"
fi
# The checks end by powering off; wait for it.
for _ in $(seq 1 600); do kill -0 "$CONTAINER_PID" 2>/dev/null || break; sleep 0.1; done
cat "$ROOTFS/var/tmp/stage/output" 2>/dev/null || true
if [ ! -f "$done_file" ]; then
  tail -n 40 "$WORK/boot.log"
  check "the checks inside the container finished" false
fi
check "the checks inside the container passed" equals "$(cat "$done_file" 2>/dev/null)" 0

report "debian package under systemd"
