#!/usr/bin/env bash
# Installs what the Windows cross build, its MSI (wixl) and its Wine tests need on a Debian
# machine, and cross-builds nghttp2's library for the target into a cache folder. Safe to run
# again: it installs only what is missing and rebuilds nghttp2 only when the cached library is
# absent.
#
#   scripts/setup-windows.sh            # prints the nghttp2 prefix on its last line
#   scripts/setup-windows.sh --check    # installs nothing: fails in one line if anything is
#                                       # missing (for stages that run without a network)
#   TAMBER_WIN_CACHE=/some/dir scripts/setup-windows.sh
set -euo pipefail

check_only=no
[ "${1:-}" = --check ] && check_only=yes

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE="${TAMBER_WIN_CACHE:-$HOME/.cache/tamber-helper}"
PREFIX="$CACHE/mingw-nghttp2"
TOOLCHAIN="$ROOT/cmake/toolchains/mingw-w64-x86_64.cmake"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Debian packages, each with a file it installs: a package counts as present when its file is.
PACKAGES=(
  "g++-mingw-w64-x86-64-posix:/usr/bin/x86_64-w64-mingw32-g++-posix"
  "gcc-mingw-w64-x86-64-posix:/usr/bin/x86_64-w64-mingw32-gcc-posix"
  "wine:/usr/bin/wine"
  "wine64:/usr/lib/wine/wine64"
  "dpkg-dev:/usr/bin/dpkg-source"
  "cmake:/usr/bin/cmake"
  "ninja-build:/usr/bin/ninja"
  "pkg-config:/usr/bin/pkg-config"
  "libboost1.81-dev:/usr/include/boost/version.hpp"
  "googletest:/usr/src/googletest/CMakeLists.txt"
  "curl:/usr/bin/curl"
  "wixl:/usr/bin/wixl"
  "msitools:/usr/bin/msiinfo"
)

missing=()
for entry in "${PACKAGES[@]}"; do
  package="${entry%%:*}"
  file="${entry#*:}"
  [ -e "$file" ] || missing+=("$package")
done

updated=no
apt_update_once() {
  if [ "$updated" = no ]; then
    as_root apt-get update -q
    updated=yes
  fi
}

# Bumped whenever the way the library is built changes, so that a stale cache is rebuilt.
RECIPE=2
library="$PREFIX/lib/libnghttp2.a"
stamp="$PREFIX/.tamber-recipe"

if [ "$check_only" = yes ]; then
  if [ ! -f "$library" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$RECIPE" ]; then
    missing+=("nghttp2 for MinGW in $PREFIX")
  fi
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup-windows: missing ${missing[*]}: run scripts/setup-windows.sh first (it needs the package archive)" >&2
    exit 1
  fi
  echo "$PREFIX"
  exit 0
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup-windows: installing ${missing[*]}" >&2
  apt_update_once
  if ! as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}"; then
    echo "setup-windows: could not install ${missing[*]} from the package archive" >&2
    exit 1
  fi
fi

if [ ! -f "$library" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$RECIPE" ]; then
  rm -rf "$PREFIX"
  # The source package needs a deb-src entry; add one of our own if no source list has it.
  if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
    echo "setup-windows: adding a deb-src entry for $codename" >&2
    # Same archive and key as the binary entries, so apt sees no conflicting Signed-By.
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$codename" | as_root tee /etc/apt/sources.list.d/tamber-helper-deb-src.sources >/dev/null
    updated=no
  fi
  if ! apt-cache showsrc nghttp2 >/dev/null 2>&1 || [ -z "$(apt-cache showsrc nghttp2 2>/dev/null)" ]; then
    apt_update_once
  fi

  work="$CACHE/src"
  rm -rf "$work"
  mkdir -p "$work"
  # Fetched as root into our own folder, which the _apt sandbox user cannot enter.
  (cd "$work" && apt-get -o APT::Sandbox::User=root source -q nghttp2 >/dev/null) ||
    { echo "setup-windows: could not fetch nghttp2's source package from the archive" >&2; exit 1; }
  source_dir="$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'nghttp2-*' | head -n 1)"
  if [ -z "$source_dir" ]; then
    echo "setup-windows: apt-get source nghttp2 gave no source folder" >&2
    exit 1
  fi

  # The library alone, static, for the MinGW-w64 target. MinGW-w64 has both clock_gettime and
  # GetTickCount64, a pair that nghttp2 1.52's time source does not compile right with (it
  # then calls a fallback it has not defined): keep it to GetTickCount64.
  cmake -S "$source_dir" -B "$work/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DENABLE_LIB_ONLY=ON \
    -DENABLE_STATIC_LIB=ON \
    -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF \
    -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF \
    -DHAVE_CLOCK_GETTIME=OFF >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; exit 1; }
  cmake --build "$work/build" -j "${TAMBER_JOBS:-4}" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; exit 1; }
  cmake --install "$work/build" >/dev/null
  rm -rf "$work"
  [ -f "$library" ] || { echo "setup-windows: $library was not installed" >&2; exit 1; }
  echo "$RECIPE" >"$stamp"
fi

echo "$PREFIX"
