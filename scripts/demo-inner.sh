#!/usr/bin/env bash
# The demonstration proper; scripts/demo.sh runs it inside its own network namespace.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
module=$top/out/modules/vorlixprotect.so
agent=$top/out/tools/agent/vorlix-dev-agent
work=$(mktemp -d)
log=$work/agent.log

"$agent" --scenario "$top/examples/demo-agent.json" --ready-fd 3 >"$log" 2>&1 3>"$work/ready" &
agent_pid=$!
trap 'kill $agent_pid 2>/dev/null; wait $agent_pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do [ -s "$work/ready" ] && break; sleep 0.1; done

shown=0
agent_says() {
  sleep 0.2
  local lines
  lines=$(wc -l <"$log")
  if [ "$lines" -gt "$shown" ]; then
    tail -n +"$((shown + 1))" "$log" | cut -c1-220 | sed 's/^/    [agent] /'
  fi
  shown=$lines
}

echo "== php --ri vorlixprotect"
php -n -d extension="$module" --ri vorlixprotect
echo
echo "== php examples/demo.php: files written, copied, renamed, a command run"
php -n -d extension="$module" "$top/examples/demo.php"
echo "-- what the agent received:"
agent_says
echo
echo "== a script that deletes itself; the agent's verdict is to block"
cp "$top/examples/self-delete.php" "$work/self-delete.php"
php -n -d extension="$module" "$work/self-delete.php" || true
echo
[ -f "$work/self-delete.php" ] && echo "(the script is still there)"
echo "-- what the agent received:"
agent_says
