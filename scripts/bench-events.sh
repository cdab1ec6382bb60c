#!/usr/bin/env bash
# The PHP benchmarks proper; scripts/bench.sh runs them in their own network namespace.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
module=$top/out/modules/vorlixprotect.so
agent=$top/out/tools/agent/vorlix-dev-agent
start_agent() {
  "$agent" --record /dev/null --ready-fd 3 3> >(cat >/dev/null) &
  agent_pid=$!
  sleep 0.3
}
stop_agent() { kill "$agent_pid" 2>/dev/null; wait "$agent_pid" 2>/dev/null || true; }
trap stop_agent EXIT

cgi() {
  local script=$1 body=$2 query=$3
  shift 3
  printf '%s' "$body" | env -i PATH=/usr/bin:/bin REDIRECT_STATUS=1 REQUEST_METHOD=POST \
    SCRIPT_FILENAME="$script" QUERY_STRING="$query" REQUEST_URI="/bench?$query" HTTP_HOST=bench.example \
    REMOTE_ADDR=192.0.2.10 CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH=${#body} \
    php-cgi -n -d extension="$module" "$@" | sed -n '/^runs\|^request/p'
}

percent() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.1f%%", (b - a) * 100 / a }'; }

# Alternating runs; the best of each side.
best_of() {
  local what=$1 n=$2 plain=999999999 with=999999999 a b
  for _ in 1 2 3 4 5; do
    a=$(php -n "$top/bench/call_bench.php" "$what" "$n")
    b=$(php -n -d extension="$module" "$top/bench/call_bench.php" "$what" "$n")
    [ "$a" -lt "$plain" ] && plain=$a
    [ "$b" -lt "$with" ] && with=$b
  done
  echo "without module $plain ns, with module $with ns ($(percent "$plain" "$with"))"
}

echo "== intercepted call that sends nothing: fopen of an existing file, read mode (ns per call)"
best_of fopen 50000

start_agent
echo "== file_put_contents with its file report to a connected agent (ns per call)"
best_of put 5000

echo "== a million user function calls, instructions (callgrind), module with agent code configured"
ext=$(php -n -r 'echo ini_get("extension_dir");')
# OPcache: a module of its own up to PHP 8.4, part of the engine from 8.5
opcache_load=()
[ -f "$ext/opcache.so" ] && opcache_load=(-d zend_extension="$ext/opcache.so")
stop_agent
code=$(printf '<?php $GLOBALS["agent_ran"] = 1; ?>' | base64 -w0)
scenario=$(mktemp)
printf '{"rules":[{"type":4,"reply":{"config_id":1,"rinit_enabled":true,"rasp_eval":"%s"}}]}' "$code" > "$scenario"
"$agent" --scenario "$scenario" --record /dev/null --ready-fd 3 3> >(cat >/dev/null) &
agent_pid=$!
sleep 0.3
for jit in off tracing; do
  opts=("${opcache_load[@]}" -d opcache.enable_cli=1 -d opcache.jit_buffer_size=32M -d opcache.jit=$jit)
  count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null php -n "${opts[@]}" "$@" "$top/bench/user_calls_bench.php" 2>&1 |
      awk '/Collected/ {print $4}'
  }
  plain=$(count)
  with=$(count -d extension="$module")
  echo "JIT $jit: without module $plain, with module $with ($(percent "$plain" "$with"))"
done
rm -f "$scenario"
stop_agent
start_agent

echo "== a built-in hooked by name, running tiny in-memory agent code at each call (ns per call)"
stop_agent
code=$(printf '<?php $GLOBALS["hooked"] = 1; ?>' | base64 -w0)
scenario=$(mktemp)
printf '{"rules":[{"type":4,"reply":{"config_id":1,"rinit_enabled":true,"rasp_eval":"%s","hook_rasp_functions":["md5"]}}]}' "$code" > "$scenario"
"$agent" --scenario "$scenario" --record /dev/null --ready-fd 3 3> >(cat >/dev/null) &
agent_pid=$!
sleep 0.3
plain=$(php -n -d extension="$module" "$top/bench/hooked_call_bench.php" 20000 2>/dev/null || true)
stop_agent
start_agent
unhooked=$(php -n -d extension="$module" "$top/bench/hooked_call_bench.php" 20000)
echo "md5 not hooked $unhooked ns, hooked $plain ns per call"
rm -f "$scenario"

stop_agent
echo "== a file report with no agent listening, instructions per call (callgrind; 12,000 minus 2,000 calls)"
. "$top/scripts/bench-callgrind.sh"
plain=$(per_call)
with=$(per_call -d extension="$module")
echo "without module $plain, with module $with instructions per call ($(percent "$plain" "$with"))"

scenario=$(mktemp)
printf '{"settings":{},"rules":[{"type":8,"reply":{"action":0}}]}' > "$scenario"
"$agent" --rules "$scenario" --record /dev/null &
agent_pid=$!
sleep 0.3
echo "== a waited verdict, agent answering at once (goal: median at most 60 us)"
php -n -d extension="$module" "$top/bench/verdict_bench.php" 2000
stop_agent
printf '{"settings":{},"rules":[{"type":8}]}' > "$scenario"
"$agent" --rules "$scenario" --record /dev/null &
agent_pid=$!
sleep 0.3
echo "== a request with 50 waited calls, agent never answering (goal: at most 0.5 s)"
silent=$(mktemp --suffix=.php)
cp "$top/bench/silent_agent_bench.php" "$silent"
for _ in 1 2 3; do
  start=$(date +%s%N)
  php -n -d extension="$module" "$silent"
  echo "whole run $(( ($(date +%s%N) - start) / 1000000 )) ms"
done
rm -f "$silent" "$scenario"
stop_agent
start_agent

echo "== request end plus start, module time (php-cgi with a web request's variables)"
cgi "$top/bench/request_bench.php" "a=1" "n=20000"
echo "== the same on the command line"
php -n -d extension="$module" "$top/bench/request_bench.php" 20000

echo "== event with a 3-frame backtrace and small user data"
cgi "$top/bench/event_bench.php" "name=alice&comment=hello+world" "n=5000&page=2"

echo "== event during a hostile request (1 MB field, 100,000-element array, nesting 200, binary keys)"
hostile=$(python3 - <<'PY'
parts = ["big=" + "A" * (1024 * 1024)]
parts += ["arr%%5B%%5D=%d" % i for i in range(100000)]
parts.append("deep" + "%5Bx%5D" * 200 + "=bottom")
parts += ["%%FF%%FE%d%%00z=%%C3%%28" % i for i in range(16)]
print("&".join(parts), end="")
PY
)
cgi "$top/bench/event_bench.php" "$hostile" "n=300" -d max_input_vars=200000 -d max_input_nesting_level=300 -d post_max_size=16M
