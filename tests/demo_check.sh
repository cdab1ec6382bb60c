#!/usr/bin/env bash
# README's demonstration command, as a user runs it: it builds, the dev agent
# blocks the self-deleting script and lets the clean-up through after the
# settings change, and the module it builds carries only the public functions.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if ! "$top/scripts/demo.sh" >"$out" 2>&1; then
  cat "$out"
  echo "demo: scripts/demo.sh failed"
  exit 1
fi
for line in '(the script is still there)' '(the script deleted itself: the module no longer asked)'; do
  grep -qF "$line" "$out" || { cat "$out"; echo "demo: no line '$line'"; exit 1; }
done
phases=$(grep -c '^\[demo ' "$out")
[ "$phases" -ge 4 ] || { cat "$out"; echo "demo: $phases progress lines"; exit 1; }
grep '^\[demo ' "$out"
"$top/tests/public_functions.sh" "$top/out-release/modules/vorlixprotect.so"
