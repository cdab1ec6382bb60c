#!/usr/bin/env bash
# Developer build into out/ (or out-ubsan/ with --ubsan): module, dev agent,
# tests and benchmarks.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$top/out
flags=(-DVP_BENCH=ON)
if [ "${1:-}" = "--ubsan" ]; then
  dir=$top/out-ubsan
  flags=(-DVP_UBSAN=ON -DVP_BENCH=OFF)
fi
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
