#!/usr/bin/env bash
# Benchmarks: the pure parts (Google Benchmark) and the module's cost of one
# event with real PHP and the dev agent reading, in a private network namespace.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" >/dev/null
"$top/out/bench/vp_bench_pure" --benchmark_min_time=0.2
unshare -n "$top/scripts/bench-calls.sh"
unshare -n "$top/scripts/bench-hotpaths.sh"
exec unshare -n "$top/scripts/bench-events.sh"
