#!/usr/bin/env bash
# Sets up this machine, builds the release preset and runs the service in the foreground on
# 127.0.0.1:47890. Ctrl-C stops it.
#
#   scripts/run.sh                          token from ~/.local/state/tamber-helper/token,
#                                           created with a random value on first use
#   scripts/run.sh --auth-token-file FILE   token from FILE
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release

if [ "${1:-}" = "--auth-token-file" ]; then
  token_file=${2:?"--auth-token-file needs a path"}
else
  state_dir=${XDG_STATE_HOME:-$HOME/.local/state}/tamber-helper
  token_file=$state_dir/token
  if [ ! -s "$token_file" ]; then
    (umask 077 && mkdir -p "$state_dir" &&
      head -c 32 /dev/urandom | base64 | tr -d '/+=\n' >"$token_file")
    echo "Created a token file readable by you alone."
  fi
fi

# The token itself is never printed: the commands read it from the file.
header="x-tamber-helper-token: \$(cat '$token_file')"
echo "Token file: $token_file"
echo "Try it from another terminal:"
echo "  curl -H \"$header\" http://127.0.0.1:47890/ping"

# The default build allows the demo child that is built beside the service.
demo=$(pwd)/build/release/src/tamber-demo-child
allowed=$(sed -n 's/.*EXPECTED_SHA256 = "\([0-9a-f]*\)".*/\1/p' \
  build/release/src/generated/tamber/expected_sha256.hpp)
if [ -x "$demo" ] && [ "$(sha256sum "$demo" | cut -d' ' -f1)" = "$allowed" ]; then
  echo "  curl -H \"$header\" -H 'content-type: application/json' --data '{\"path\":\"$demo\",\"arg\":\"you\"}' http://127.0.0.1:47890/start"
  echo "  curl -H \"$header\" http://127.0.0.1:47890/logs"
  echo "  curl -H \"$header\" -X POST http://127.0.0.1:47890/stop"
fi

exec build/release/src/tamber-helper --auth-token-file "$token_file"
