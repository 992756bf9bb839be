#!/usr/bin/env bash
# Checks that every #include in src/ follows the library graph that the folders show: a folder
# may include only from itself and from the folders below it. The linker would catch most
# breaches too, but only once a symbol is used, and a header-only breach never.
set -euo pipefail
cd "$(dirname "$0")/../src"

# folder: the folders (besides itself) whose headers it may include
allowed() {
  case "$1" in
    text) echo "" ;;
    platform) echo "text" ;;
    service/hub/operations) echo "" ;;
    service/hub/control_api) echo "text platform service/hub/operations" ;;
    service/hub/supervisor) echo "text platform service/hub/operations tamber" ;;
    service/hub) echo "text platform service/hub/operations service/hub/control_api service/hub/supervisor" ;;
    service/windows) echo "text platform service/hub/operations service/hub/control_api service/hub/supervisor service/hub" ;;
    tools) echo "text platform" ;;
    .) echo "text platform service/windows" ;;
    *) echo "?" ;;
  esac
}

bad=0
while IFS= read -r -d '' file; do
  folder=$(dirname "$file")
  folder=${folder#./}
  may=$(allowed "$folder")
  if [ "$may" = "?" ]; then
    echo "check-layers: $file: its folder has no place in the library graph (scripts/check-layers.sh)"
    bad=1
    continue
  fi
  while IFS= read -r included; do
    from=$(dirname "$included")
    ok=0
    for f in "$folder" $may; do [ "$from" = "$f" ] && ok=1; done
    if [ "$ok" -eq 0 ]; then
      echo "check-layers: $file includes \"$included\", which its library may not use"
      bad=1
    fi
  done < <(sed -n 's/^#include "\(.*\)".*/\1/p' "$file")
done < <(find . -name '*.cpp' -print0 -o -name '*.hpp' -print0)
exit "$bad"
