#!/usr/bin/env bash
# Rules decided in the module: instructions an intercepted call costs with
# 0, 10 and 50 rules that the call meets none of (each rule names the call's
# function, so every rule is tried), and the wall time of a call a rule
# blocks beside a waited verdict's round trip. scripts/bench.sh runs it in
# its own network namespace.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
module=$top/out/modules/vorlixprotect.so
agent=$top/out/tools/agent/vorlix-dev-agent
work=$(mktemp -d)
agent_pid=
stop_agent() { [ -n "$agent_pid" ] && { kill "$agent_pid" 2>/dev/null; wait "$agent_pid" 2>/dev/null || true; }; agent_pid=; }
trap 'stop_agent; rm -rf "$work"' EXIT

# n rules on file_put_contents whose texts the benchmark's path never holds.
rules_file() {
  python3 - "$1" <<'PY'
import json, sys
n = int(sys.argv[1])
rules = [{"name": "r%d" % i, "function": ["file_put_contents", "fopen"],
          "path_contains": ["/never-%d/" % i, "/nor-%d/" % i], "action": "block"} for i in range(n)]
print(json.dumps({"rules": rules}))
PY
}
. "$top/scripts/bench-callgrind.sh"

echo "== file_put_contents, no agent listening, instructions per call (callgrind; 12,000 minus 2,000 calls)"
plain=$(per_call)
echo "without module: $plain"
none=$(per_call -d extension="$module")
echo "module, no rules: $none"
for n in 10 50; do
  rules_file "$n" > "$work/rules-$n.json"
  with=$(per_call -d extension="$module" -d vorlixprotect.rules_file="$work/rules-$n.json")
  echo "module, $n rules: $with ($((with - none)) more than without rules)"
done

echo "== a call a block rule stops, wall time from the call to the shutdown function (200 runs)"
printf '{"rules":[{"name":"b","function":"file_put_contents","path_suffix":"/blocked.php","action":"block"}]}' \
  > "$work/block.json"
printf '{"settings":{},"rules":[{"type":8,"reply":{"action":0}}]}' > "$work/allow.json"
"$agent" --rules "$work/allow.json" --record /dev/null &
agent_pid=$!
sleep 0.3
for _ in $(seq 200); do
  php -n -d extension="$module" -d vorlixprotect.rules_file="$work/block.json" \
    "$top/bench/rule_block_bench.php" "$work/blocked.php" | tail -n 1
done | sort -n | awk '{ v[NR] = $1 } END { printf "median %.1f us, p90 %.1f us (agent listening)\n", v[int(NR / 2)], v[int(NR * 9 / 10)] }'
echo "== beside it: a waited verdict, agent answering at once"
php -n -d extension="$module" "$top/bench/verdict_bench.php" 2000
stop_agent
