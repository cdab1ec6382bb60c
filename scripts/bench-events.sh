#!/usr/bin/env bash
# The event benchmark proper; scripts/bench.sh runs it in its own network namespace.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
module=$top/out/modules/vorlixprotect.so
agent=$top/out/tools/agent/vorlix-test-agent
"$agent" --record /dev/null --ready-fd 3 3> >(cat >/dev/null) &
agent_pid=$!
trap 'kill $agent_pid 2>/dev/null; wait $agent_pid 2>/dev/null || true' EXIT
sleep 0.3

run() {
  local body=$1 query=$2
  shift 2
  printf '%s' "$body" | env -i PATH=/usr/bin:/bin REDIRECT_STATUS=1 REQUEST_METHOD=POST \
    SCRIPT_FILENAME="$top/bench/event_bench.php" QUERY_STRING="$query" \
    CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH=${#body} \
    php-cgi -n -d extension="$module" "$@" | sed -n '/^runs/p'
}

echo "== event with a 3-frame backtrace and small user data"
run "name=alice&comment=hello+world" "n=5000&page=2"

echo "== event during a hostile request (1 MB field, 100,000-element array, nesting 200, binary keys)"
hostile=$(python3 - <<'PY'
parts = ["big=" + "A" * (1024 * 1024)]
parts += ["arr%%5B%%5D=%d" % i for i in range(100000)]
parts.append("deep" + "%5Bx%5D" * 200 + "=bottom")
parts += ["%%FF%%FE%d%%00z=%%C3%%28" % i for i in range(16)]
print("&".join(parts), end="")
PY
)
run "$hostile" "n=300" -d max_input_vars=200000 -d max_input_nesting_level=300 -d post_max_size=16M
