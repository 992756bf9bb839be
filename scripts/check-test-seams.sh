#!/usr/bin/env bash
# Test seams stay out of the service's own code. What only tests, fuzzers and benchmarks may
# call is named ..._ForTesting; in src/ such a name may be declared and defined, never used.
# A line in src/ that names one passes only as a declaration or a definition: the name follows
# a type (or its class and ::), not a '.', '->', an operator, a '(' or a ',' , and does not
# open a statement of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
while IFS= read -r hit; do
  line=${hit#*:*:}
  # Uses: member access, an argument or operand, a return value, or a call as a statement.
  if grep -Eq '(\.|->|[(,=!&|?:+<>-]|return)[[:space:]]*([A-Za-z_][A-Za-z0-9_]*::)*[A-Za-z_][A-Za-z0-9_]*_ForTesting\b' <<<"$line" &&
     { grep -Eq '^[[:space:]]*(return|co_return|throw)\b' <<<"$line" ||
       ! grep -Eq '^[[:space:]]*[A-Za-z_][A-Za-z0-9_:<>,*& ]*[[:space:]*&]([A-Za-z_][A-Za-z0-9_]*::)*[A-Za-z_][A-Za-z0-9_]*_ForTesting\(' <<<"$line"; }; then
    echo "test seam used in the service's code: $hit" >&2
    status=1
  elif grep -Eq '^[[:space:]]*([A-Za-z_][A-Za-z0-9_]*(::|\.|->))*[A-Za-z_][A-Za-z0-9_]*_ForTesting\(' <<<"$line"; then
    echo "test seam called in the service's code: $hit" >&2
    status=1
  fi
done < <(git grep -nE '[A-Za-z0-9_]+_ForTesting\b' -- src || true)

if [ "$status" -eq 0 ]; then
  echo "test seams: none used in src/"
fi
exit "$status"
