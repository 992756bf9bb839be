#!/usr/bin/env bash
# Checks that every #include in src/ follows the library graph: a file may include headers of
# its own folder and of the folders of the libraries its target links, directly or through
# another, and no two folders may reach each other. The graph is the one src/CMakeLists.txt
# builds (its target_link_libraries calls), which CMake writes to layers.txt in the build tree
# at configure time, so that no edge is written down twice. The linker would catch most
# breaches too, but only once a symbol is used, and a header-only breach never: every
# library's headers are found from src/.
#   scripts/check-layers.sh [BUILD_DIR]
# BUILD_DIR: a configured build tree to take layers.txt from; without it the project is
# configured (without tests or benchmarks) in a temporary directory first.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ge 1 ]; then
  layers=$1/layers.txt
  if [ ! -f "$layers" ]; then
    echo "check-layers: $layers is missing: configure $1 first" >&2
    exit 1
  fi
else
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  if ! cmake -S . -B "$tmp" -G Ninja -DTAMBER_HELPER_BUILD_TESTS=OFF -DTAMBER_HELPER_BUILD_BENCH=OFF \
    >"$tmp/configure.log" 2>&1; then
    cat "$tmp/configure.log" >&2
    echo "check-layers: cannot configure the project to read its library graph" >&2
    exit 1
  fi
  layers=$tmp/layers.txt
fi

# folder -> the folders (besides itself) whose headers its files may include. Two targets in
# one folder (the token program and, on Windows, the installer's actions) add up.
declare -A may
while IFS= read -r line; do
  folder=${line%%:*}
  may[$folder]="${may[$folder]:-} ${line#*:}"
done <"$layers"

bad=0
for folder in "${!may[@]}"; do
  for other in ${may[$folder]}; do
    if [ "$other" != "$folder" ] && [[ " ${may[$other]:-} " == *" $folder "* ]]; then
      echo "check-layers: src/$folder and src/$other link each other: the graph has a cycle"
      bad=1
    fi
  done
done

cd src
while IFS= read -r -d '' file; do
  folder=$(dirname "$file")
  folder=${folder#./}
  if [ -z "${may[$folder]+set}" ]; then
    echo "check-layers: $file: no target of src/CMakeLists.txt builds its folder"
    bad=1
    continue
  fi
  while IFS= read -r included; do
    # Headers that are not in src/ (the generated digest) are found only through the include
    # directory of the library that makes them, so the compiler checks those itself.
    [ -f "$included" ] || continue
    from=$(dirname "$included")
    ok=0
    for f in "$folder" ${may[$folder]}; do
      if [ "$from" = "$f" ]; then
        ok=1
      fi
    done
    if [ "$ok" -eq 0 ]; then
      echo "check-layers: $file includes \"$included\", but the target of src/$folder does not link the library of src/$from"
      bad=1
    fi
  done < <(sed -n 's/^#include "\(.*\)".*/\1/p' "$file")
done < <(find . -name '*.cpp' -print0 -o -name '*.hpp' -print0)
exit "$bad"
