#!/bin/sh
# The version has one source, the CMake project's (project() in CMakeLists.txt). Three files
# repeat it for tools that read no CMake: vcpkg.json for vcpkg, debian/changelog for dpkg
# (debian/rules also stops a package build where the two differ), and the MSI, which the build
# writes from the version it was configured with. Each must say the same.
#
#   version_test.sh PROJECT_VERSION SOURCE_DIR [MSI BUILT_VERSION]
#
# BUILT_VERSION is the version the build made the MSI for: the project's, or the one an
# upgrade test builds instead (TAMBER_HELPER_VERSION_OVERRIDE).
set -eu
version=${1:?usage: version_test.sh PROJECT_VERSION SOURCE_DIR [MSI BUILT_VERSION]}
src=${2:?usage: version_test.sh PROJECT_VERSION SOURCE_DIR [MSI BUILT_VERSION]}
msi=${3:-}
built=${4:-}

failed=0
agrees() { # agrees WHAT FOUND EXPECTED
  if [ "$2" = "$3" ]; then
    echo "ok     $1: $2"
  else
    echo "FAILED $1 says '$2', the CMake project $3"
    failed=$((failed + 1))
  fi
}

agrees "vcpkg.json" \
  "$(sed -n 's/^ *"version-string" *: *"\([^"]*\)".*/\1/p' "$src/vcpkg.json")" "$version"
# The newest entry's version, upstream part only: no epoch (N:), no Debian revision (-N).
changelog=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$src/debian/changelog")
upstream=${changelog#*:}
agrees "debian/changelog" "${upstream%-*}" "$version"
if [ -n "$msi" ]; then
  agrees "the MSI's ProductVersion" \
    "$(msiinfo export "$msi" Property | tr -d '\r' | sed -n 's/^ProductVersion\t//p')" "$built"
fi
[ "$failed" -eq 0 ]
