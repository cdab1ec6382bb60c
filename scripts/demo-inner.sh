#!/usr/bin/env bash
# The demonstration proper; scripts/demo.sh runs it inside its own network namespace.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
module=$top/out/modules/vorlixprotect.so
agent=$top/out/tools/agent/vorlix-test-agent

exec 3> >(sed 's/^/[agent] /')
"$agent" --ready-fd 4 4> >(cat >/dev/null) >&3 2>&3 &
agent_pid=$!
trap 'kill $agent_pid 2>/dev/null; wait $agent_pid 2>/dev/null || true' EXIT
sleep 0.3

echo "== php --ri vorlixprotect"
php -n -d extension="$module" --ri vorlixprotect
echo
echo "== php examples/demo.php (the agent prints every frame the module sends)"
php -n -d extension="$module" "$top/examples/demo.php"
sleep 0.3
