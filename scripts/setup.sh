#!/usr/bin/env bash
# Installs everything the Linux build and tests need from Debian's packages. Safe to run
# again: it only calls apt-get when a package is missing.
#
#   scripts/setup.sh           what the build and the tests need (iproute2 and util-linux
#                              for the tests' network namespace)
#   scripts/setup.sh --bench   that, plus the benchmarks' peers and load tools (bench/run.py)
#   scripts/setup.sh --packages  that, plus what builds and tests the Debian package
#                                (tests/packaging/deb.sh and systemd.sh)
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format
  libboost1.81-dev libboost-url1.81-dev libnghttp2-dev libssl-dev
  libgtest-dev libgmock-dev
  curl nghttp2-client
  # The client tests: the OpenAPI description is read with PyYAML; the example clients run
  # on Node (its fetch and http2) and Go.
  python3 python3-yaml nodejs golang-go
  clang-14 libclang-rt-14-dev
  iproute2 util-linux
  # The shellcheck stage of scripts/test.sh.
  shellcheck
)
case "${1:-}" in
  --bench)
    # nginx is the anchor the HTTP figures are compared with; wrk and h2load (nghttp2-client)
    # load it and the service; Google Benchmark runs the in-process figures.
    packages+=(nginx wrk libbenchmark-dev)
    # h2o, a second anchor beside nginx whose HTTP/2 is as lean as the service's; gcc builds
    # the bare epoll floor (bench/floor.c).
    packages+=(h2o gcc)
    ;;
  --packages)
    # dpkg-buildpackage with debhelper, lintian, and systemd-analyze (from systemd, installed
    # for the tool: nothing here starts it); mmdebstrap and systemd-nspawn (systemd-container)
    # make and boot the fresh Debian root that the package is tested in.
    packages+=(dpkg-dev debhelper lintian systemd mmdebstrap systemd-container)
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "Installing: ${missing[*]}"
  if ! { $sudo apt-get update -q &&
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"; }; then
    echo "setup: could not install ${missing[*]} from the package archive" >&2
    exit 1
  fi
fi

# The client tests' tools from the npm registry (the OpenAPI linters, the generator of a
# TypeScript client and its fetch library), at the versions tests/client/package-lock.json
# pins; nothing they install runs a script of its own. Only when the lock file changed.
client_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/client"
if ! cmp -s "$client_tests/package-lock.json" "$client_tests/node_modules/.installed-lock.json"; then
  # Debian packages npm apart from Node.js; a Node.js from elsewhere brings its own.
  if ! command -v npm >/dev/null; then
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    echo "Installing: npm"
    if ! DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends npm; then
      echo "setup: could not install npm from the package archive" >&2
      exit 1
    fi
  fi
  echo "Installing the client tests' npm packages in $client_tests"
  (cd "$client_tests" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$client_tests/package-lock.json" "$client_tests/node_modules/.installed-lock.json"
fi
