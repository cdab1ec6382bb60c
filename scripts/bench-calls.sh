#!/usr/bin/env bash
# What the module adds to every call: instructions (callgrind) of a million
# calls, taken as the difference between runs of 2,000,000 and 1,000,000
# calls so that start-up and shut-down cancel out. Without the module, and
# with it beside an agent that configured agent code and hooked md5 (so the
# calls measured are not hooked). JIT off, tracing and function.
# Run by scripts/bench.sh in its own network namespace.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
module=$top/out/modules/vorlixprotect.so
agent=$top/out/tools/agent/vorlix-dev-agent
ext=$(php -n -r 'echo ini_get("extension_dir");')
# OPcache: a module of its own up to PHP 8.4, part of the engine from 8.5
opcache_load=()
[ -f "$ext/opcache.so" ] && opcache_load=(-d zend_extension="$ext/opcache.so")

code=$(printf '<?php $GLOBALS["agent_ran"] = 1; ?>' | base64 -w0)
scenario=$(mktemp)
printf '{"rules":[{"type":4,"reply":{"config_id":1,"rinit_enabled":true,"rasp_eval":"%s","hook_rasp_functions":["md5"]}}]}' \
  "$code" > "$scenario"
"$agent" --scenario "$scenario" --record /dev/null --ready-fd 3 3> >(cat >/dev/null) &
agent_pid=$!
stop_agent() { kill "$agent_pid" 2>/dev/null; wait "$agent_pid" 2>/dev/null || true; rm -f "$scenario"; }
trap stop_agent EXIT
sleep 0.3

instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null php -n "$@" 2>&1 | awk '/Collected/ {print $4}'
}
# Instructions of one million calls of a kind, with the given PHP options.
per_million() {
  local kind=$1
  shift
  local one two
  one=$(instructions "$@" "$top/bench/call_loop_bench.php" "$kind" 1000000)
  two=$(instructions "$@" "$top/bench/call_loop_bench.php" "$kind" 2000000)
  echo $((two - one))
}
percent() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%+.2f%%", (b - a) * 100 / a }'; }

echo "== a million calls, instructions (callgrind; 2M-call run minus 1M-call run)"
for jit in off tracing function; do
  opts=("${opcache_load[@]}" -d opcache.enable_cli=1 -d opcache.jit_buffer_size=32M -d opcache.jit=$jit)
  for kind in user direct variable; do
    plain=$(per_million "$kind" "${opts[@]}")
    with=$(per_million "$kind" "${opts[@]}" -d extension="$module")
    case $kind in
      user) what="user function";;
      direct) what="strrev('abc')";;
      variable) what="\$f('abc'), \$f = 'strrev'";;
    esac
    printf 'JIT %-8s %-28s without module %11d, with module %11d (%s)\n' "$jit" "$what" "$plain" "$with" \
      "$(percent "$plain" "$with")"
  done
done
