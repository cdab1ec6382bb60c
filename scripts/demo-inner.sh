#!/usr/bin/env bash
# The demonstration proper; scripts/demo.sh runs it inside its own network namespace.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
module=$top/out-release/modules/vorlixprotect.so
agent=$top/out-release/tools/agent/vorlix-dev-agent
work=$(mktemp -d)
log=$work/agent.log

# The agent reads its settings from a copy, so that the demo can change them.
cp "$top/examples/settings.json" "$work/settings.json"
"$agent" --brief --rules "$top/examples/rules.json" --settings "$work/settings.json" \
  --ready-fd 3 >"$log" 2>&1 3>"$work/ready" &
agent_pid=$!
trap 'kill $agent_pid 2>/dev/null; wait $agent_pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 50); do [ -s "$work/ready" ] && break; sleep 0.1; done

shown=0
agent_says() {
  sleep 0.2
  local lines
  lines=$(wc -l <"$log")
  if [ "$lines" -gt "$shown" ]; then
    tail -n +"$((shown + 1))" "$log" | head -n "$((lines - shown))" | cut -c1-200 | sed 's/^/    [agent] /'
  fi
  shown=$lines
}
php_run() { php -n -d extension="$module" "$@"; }

echo "== vorlix-dev-agent --brief --rules examples/rules.json --settings settings.json"
agent_says
echo
echo "== php --ri vorlixprotect"
php_run --ri vorlixprotect
agent_says
echo
echo "== php examples/demo.php: files written, copied, renamed, a command run"
php_run "$top/examples/demo.php"
echo "-- what the agent received and answered (after the command, the settings' mod_high_risk_count"
echo "   makes the module ask before each further call; no rule objects):"
agent_says
echo
echo "== a script that deletes itself; rule \"scripts may not delete themselves\" blocks it"
cp "$top/examples/self-delete.php" "$work/self-delete.php"
php_run "$work/self-delete.php" || true
echo
[ -f "$work/self-delete.php" ] && echo "(the script is still there)"
echo "-- what the agent received and answered:"
agent_says
echo
echo "== a script that pipes a download into a shell; rule \"download and run\" blocks it"
php_run "$top/examples/download-and-run.php" || true
echo
echo "-- what the agent received and answered:"
agent_says
echo
echo "== the settings file changes (config_id 2, no self-deletion or self-mutation requests);"
echo "   the next PHP process gets the new settings"
sed -e 's/"config_id": 1/"config_id": 2/' -e 's/"send_self_deletion": true/"send_self_deletion": false/' \
  -e 's/"send_self_mutation": true/"send_self_mutation": false/' \
  "$work/settings.json" >"$work/settings.json.new"
mv "$work/settings.json.new" "$work/settings.json"
printf '<?php\necho "cleaning up after myself... ";\nunlink(__FILE__);\necho "gone\\n";\n' >"$work/cleanup.php"
php_run "$work/cleanup.php" || true
[ -f "$work/cleanup.php" ] || echo "(the script deleted itself: the module no longer asked)"
echo "-- what the agent received and answered:"
agent_says
