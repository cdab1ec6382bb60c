#!/usr/bin/env bash
# Builds with CMake:
#   (no option)  out/: module, dev agent, tests and benchmarks (the developer
#                build; its module carries test-only PHP functions);
#   --ubsan      out-ubsan/: the same with UndefinedBehaviorSanitizer, no
#                benchmarks;
#   --release    out-release/: the module and the dev agent alone, as a user
#                loads them (no test-only functions, no tests).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$top/out
flags=(-DVP_BENCH=ON)
targets=()
case "${1:-}" in
  --ubsan) dir=$top/out-ubsan; flags=(-DVP_UBSAN=ON -DVP_BENCH=OFF) ;;
  --release)
    dir=$top/out-release
    flags=(-DVP_TESTS=OFF -DVP_BENCH=OFF)
    targets=(--target vorlixprotect vorlix-dev-agent)
    ;;
  "") ;;
  *) echo "usage: $0 [--ubsan|--release]" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
