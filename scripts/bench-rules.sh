#!/usr/bin/env bash
# Rules decided in the module: instructions an intercepted call costs with
# 0, 10 and 50 rules that the call meets none of (each rule names the call's
# function, so every rule is tried), without an agent and with one that
# takes a report of every call, and the wall time of a call a rule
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

# n rules whose texts the benchmark's paths never hold: on file_put_contents
# (every rule is tried), or, with "mixed", one in ten on it and the others
# on command built-ins (skipped on the function bit).
rules_file() {
  python3 - "$1" "${2:-}" <<'PY'
import json, sys
n, mixed = int(sys.argv[1]), sys.argv[2] == "mixed"
def functions(i):
    return ["file_put_contents", "fopen"] if not mixed or i % 10 == 0 else ["exec", "system"]
rules = [{"name": "r%d" % i, "function": functions(i),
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
  echo "module, $n rules on the call's function: $with ($((with - none)) more than without rules)"
  rules_file "$n" mixed > "$work/mixed-$n.json"
  with=$(per_call -d extension="$module" -d vorlixprotect.rules_file="$work/mixed-$n.json")
  echo "module, $n rules, one in ten on the call's function: $with ($((with - none)) more than without rules)"
done

# With an agent, every call is reported whether or not rules are in force:
# the path the rules read is the one the report names, resolved once.
start_agent_answering() {
  printf '{"settings":{},"rules":[{"type":8,"reply":{"action":%d}}]}' "$1" > "$work/agent.json"
  "$agent" --rules "$work/agent.json" --record /dev/null &
  agent_pid=$!
  sleep 0.3
}
start_agent_answering 0
echo "== file_put_contents, the dev agent listening (each call reported), instructions per call"
reported=$(per_call -d extension="$module")
echo "module, no rules: $reported"
with=$(per_call -d extension="$module" -d vorlixprotect.rules_file="$work/rules-50.json")
echo "module, 50 rules on the call's function: $with ($((with - reported)) more than without rules)"
stop_agent

# The time from a blocked call to the shutdown function, 200 runs: the
# decision, the halt report, the message and the unwinding of the script.
halt_times() {
  for _ in $(seq 200); do
    php -n -d extension="$module" ${1:+-d vorlixprotect.rules_file="$1"} \
      "$top/bench/${2:-rule_block_bench.php}" "$work/blocked.php" 200 | tail -n 1
  done | sort -n | awk '{ v[NR] = $1 } END { printf "median %.1f us, p90 %.1f us\n", v[int(NR / 2)], v[int(NR * 9 / 10)] }'
}
printf '{"rules":[{"name":"b","function":"file_put_contents","path_suffix":"/blocked.php","action":"%s"}]}' block \
  > "$work/block.json"
printf '{"rules":[{"name":"b","function":"file_put_contents","path_suffix":"/blocked.php","action":"%s"}]}' ask \
  > "$work/ask.json"
start_agent_answering 2
echo "== a blocked call, from the call to the shutdown function (200 runs, each after 200 reported calls)"
echo "blocked by a rule: $(halt_times "$work/block.json")"
echo "blocked by the agent's verdict (the agent answering at once): $(halt_times "$work/ask.json")"
# The part of it that is the engine's: the message and exit() in PHP.
echo "beside it, the script printing the message and calling exit() itself: $(halt_times "" exit_bench.php)"

# The same in a process that has served requests before (php-cgi -T runs the
# script 110 times in one process; the last 100 count), as an FPM worker is:
# the first request of a process also pays for loading the code of the
# exit path, the message and the report, which is not the halt's own cost.
warm_halt_times() {
  php-cgi -n -T 110 -d extension="$module" ${1:+-d vorlixprotect.rules_file="$1"} \
    "$top/bench/${2:-rule_block_bench.php}" "$work/blocked.php" 0 2>/dev/null |
    grep -a -E '^[0-9]+[.][0-9]$' | tail -n 100 | sort -n |
    awk '{ v[NR] = $1 } END { printf "median %.1f us, p90 %.1f us\n", v[int(NR / 2)], v[int(NR * 9 / 10)] }'
}
echo "== the same, in a process that has served requests (php-cgi -T, the agent listening)"
echo "blocked by a rule: $(warm_halt_times "$work/block.json")"
echo "the script printing the message and calling exit() itself: $(warm_halt_times "" exit_bench.php)"
stop_agent
echo "== the same, no agent listening"
echo "blocked by a rule: $(warm_halt_times "$work/block.json")"
echo "the script printing the message and calling exit() itself: $(warm_halt_times "" exit_bench.php)"
start_agent_answering 0
echo "== beside it: a waited verdict alone, agent answering at once"
php -n -d extension="$module" "$top/bench/verdict_bench.php" 2000
stop_agent
