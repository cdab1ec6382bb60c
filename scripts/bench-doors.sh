#!/usr/bin/env bash
# The other doors: what watching them adds to reading (file_get_contents,
# fopen for reading, include: never reported), with the module's doors on
# and off and without the module; and what a reported door (error_log to a
# file) costs beside a reported file_put_contents, the dev agent listening.
# Instructions per call (callgrind; 12,000 minus 2,000 calls).
# scripts/bench.sh runs it in its own network namespace.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
module=$top/out/modules/vorlixprotect.so
agent=$top/out/tools/agent/vorlix-dev-agent
agent_pid=
trap '[ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null; wait 2>/dev/null || true' EXIT

instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null php -n "$@" 2>&1 | awk '/Collected/ {print $4}'
}
# per_call KIND [php options]
per_call() {
  local kind=$1 few many
  shift
  few=$(instructions "$@" "$top/bench/door_bench.php" "$kind" 2000)
  many=$(instructions "$@" "$top/bench/door_bench.php" "$kind" 12000)
  echo $(((many - few) / 10000))
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b / a }'; }

echo "== reading, no agent listening, instructions per call"
for kind in read fopen_r include; do
  plain=$(per_call "$kind")
  off=$(per_call "$kind" -d extension="$module" -d vorlixprotect.every_door=0)
  on=$(per_call "$kind" -d extension="$module")
  echo "$kind: without module $plain, module with the doors off $off, on $on ($(ratio "$off" "$on")x of off)"
done

"$agent" --record /dev/null &
agent_pid=$!
sleep 0.3
echo "== a reported call, the dev agent listening, instructions per call"
for kind in read put error_log; do
  echo "$kind: $(per_call "$kind" -d extension="$module")"
done
