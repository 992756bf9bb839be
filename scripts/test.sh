#!/usr/bin/env bash
# Runs the whole test suite: formatting, then the debug, ASan+UBSan and TSan builds with
# their unit, HTTP, stress and fault tests, then h2spec against the release build, then every
# fuzz target for FUZZ_SECONDS (default 60) each, then the Debian package, then the Windows
# build and its MSI under Wine. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

# The supervisor refuses programs on noexec mounts; give its test one when we may mount.
noexec_dir=$(mktemp -d)
cleanup() {
  umount "$noexec_dir" 2>/dev/null || true
  rmdir "$noexec_dir" 2>/dev/null || true
}
trap cleanup EXIT
if [ "$(id -u)" -eq 0 ] && mount -t tmpfs -o noexec,size=16m tmpfs "$noexec_dir" 2>/dev/null; then
  export TAMBER_TEST_NOEXEC_DIR=$noexec_dir
fi

# The tests of the real executable listen on its fixed port 47890, which lies in Linux's range
# of ports for outgoing connections: any other test's connection could hold it just then. So
# the tests run in a network namespace of their own (as root, or where user namespaces are
# allowed) in which the port is reserved for listening. Where there is none to be had, every
# test that opens connections takes the port's lock instead, which keeps them apart.
if [ "$(id -u)" -eq 0 ]; then netns=(unshare -n); else netns=(unshare -rn); fi
reserve_port='ip link set lo up && echo 47890 >/proc/sys/net/ipv4/ip_local_reserved_ports'
if "${netns[@]}" sh -c "$reserve_port" >/dev/null 2>&1; then
  in_test_net() { "${netns[@]}" sh -c "$reserve_port"' && exec "$@"' sh "$@"; }
  port_lock=OFF
else
  echo "(no network namespace of our own here: the tests that connect share the port's lock)"
  in_test_net() { "$@"; }
  port_lock=ON
fi

echo "== formatting"
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror
echo "== layers (each folder includes only from itself and the folders below it)"
bash scripts/check-layers.sh

for preset in debug asan tsan; do
  echo "== $preset"
  cmake --preset "$preset" -DTAMBER_TEST_LOCK_PORT_FOR_ALL=$port_lock >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  in_test_net ctest --preset "$preset" -j "$jobs"
done

in_test_net bash tests/h2spec.sh

echo "== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
FUZZ_SECONDS=${FUZZ_SECONDS:-60} bash fuzz/run.sh

# Outside the tests' network namespace: the package's stage downloads a fresh Debian root, whose
# booted container then has a private network of its own.
echo "== Debian package (built, checked with lintian, installed and booted under systemd)"
bash scripts/setup.sh --packages
if [ "$(id -u)" -eq 0 ]; then
  bash tests/packaging/deb.sh
else
  sudo bash tests/packaging/deb.sh
fi

echo "== windows (cross build, MSI, unit tests and end-to-end tests under Wine)"
# Installed here, outside the tests' network namespace, which has no way to the archive.
bash scripts/setup-windows.sh >/dev/null
# The service under Wine listens on the fixed port too.
in_test_net bash tests/windows/e2e.sh
