#!/usr/bin/env bash
# Runs the whole test suite: formatting, then the debug, ASan+UBSan and TSan builds with
# their unit, HTTP, stress and fault tests, then every fuzz target for FUZZ_SECONDS (default
# 60) each, then the Debian package, then the Windows build and its MSI under Wine. Installs
# what it needs first.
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

echo "== formatting"
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror

for preset in debug asan tsan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
FUZZ_SECONDS=${FUZZ_SECONDS:-60} bash fuzz/run.sh

echo "== Debian package (built, checked with lintian, installed into a throwaway root)"
bash scripts/setup.sh --packages
if [ "$(id -u)" -eq 0 ]; then
  bash tests/packaging/deb.sh
else
  sudo bash tests/packaging/deb.sh
fi

echo "== windows (cross build, MSI, unit tests and end-to-end tests under Wine)"
bash tests/windows/e2e.sh
