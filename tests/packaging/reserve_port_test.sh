#!/bin/sh
# debian/reserve-port in network namespaces of its own: the port is added to whatever list is
# in force, and every port already reserved stays, lists of more than 128 KiB of text too.
# Exit 77 (a skip) where no network namespace can be had.
set -eu
script=${1:?usage: reserve_port_test.sh RESERVE_PORT}
file=/proc/sys/net/ipv4/ip_local_reserved_ports

if ! unshare -n true 2>/dev/null; then
  echo "SKIP: no network namespace of our own here (needs root): reserve-port not run"
  exit 77
fi

failed=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# check NAME LIST-BEFORE LIST-EXPECTED: runs the script in a fresh namespace whose list is
# LIST-BEFORE and compares what the kernel then holds.
check() {
  name=$1
  before=$2
  expected=$3
  # Through a file: a list this long is more than one argument may hold.
  printf '%s\n' "$before" >"$scratch/before"
  # shellcheck disable=SC2016 # a script for the shell in the namespace, with its own arguments
  got=$(unshare -n sh -c '
    dd if="$1" of="$3" bs=1048576 iflag=fullblock 2>/dev/null && sh "$2" &&
      dd if="$3" bs=1048576 count=1 2>/dev/null
  ' sh "$scratch/before" "$script" "$file") || got="(the script failed)"
  if [ "$got" = "$expected" ]; then
    echo "ok: $name"
  else
    echo "FAILED: $name: expected $(printf %s "$expected" | head -c 200)..., got $(printf %s "$got" | head -c 200)... ($(printf %s "$got" | wc -c) bytes)"
    failed=1
  fi
}

check "empty list" "" "47890"
check "inside a range" "47000-48000" "47000-48000"
check "the port alone" "47890" "47890"
check "neighbours" "47889,47891" "47889-47891"
check "everything" "1-65535" "1-65535"
# Every odd port from 1001 (32,268 ports, about 190 KiB of text), the highest far above 47890;
# with 47890 added the kernel writes its two neighbours and it as one range.
long=$(awk 'BEGIN { for (p = 1001; p <= 65535; p += 2) printf "%s%d", (p > 1001 ? "," : ""), p }')
long_expected=$(awk 'BEGIN {
  for (p = 1001; p <= 65535; p += 2) {
    if (p == 47891) continue
    printf "%s%s", (p > 1001 ? "," : ""), (p == 47889 ? "47889-47891" : p)
  }
}')
if [ "$(printf %s "$long" | wc -c)" -le 131072 ]; then
  echo "FAILED: the long list is no longer than 128 KiB"
  failed=1
fi
check "a list of more than 128 KiB" "$long" "$long_expected"
exit $failed
