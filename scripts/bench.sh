#!/usr/bin/env bash
# Benchmarks: the pure parts (Google Benchmark) and the module's cost of one
# event with real PHP and the dev agent reading, of rules decided in the
# module, of watching the other doors, and the time a pool runs on without
# the agent's settings after the agent (re)starts, in a private network
# namespace.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" >/dev/null
"$top/out/bench/vp_bench_pure" --benchmark_min_time=0.2
unshare -n "$top/scripts/bench-calls.sh"
unshare -n "$top/scripts/bench-hotpaths.sh"
# rules decided in the module
unshare -n "$top/scripts/bench-rules.sh"
# the other doors: reading stays free, a reported door costs a report
unshare -n "$top/scripts/bench-doors.sh"
# how long a PHP-FPM pool runs unprotected after the agent starts or returns
unshare -n "$top/bench/restart_window.py" 20
exec unshare -n "$top/scripts/bench-events.sh"
