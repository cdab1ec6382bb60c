#!/usr/bin/env bash
# Runs every test three ways: the normal build, the UndefinedBehaviorSanitizer
# build, and the integration tests under valgrind memcheck (engine allocator
# off, so request memory is checked too), then runs the fuzz targets for about
# a minute. Any failure or finding fails the run.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" || exit 1
"$top/scripts/build.sh" || exit 1
"$top/scripts/build.sh" --ubsan || exit 1

passed=0
failed=0
status=0
run_suite() {
  local name=$1 dir=$2
  shift 2
  echo "=== $name"
  local log
  log=$(mktemp)
  (cd "$dir" && env "$@" ctest -j"$(nproc)" ${VP_CTEST_ARGS:-} --output-on-failure --timeout 900) 2>&1 | tee "$log"
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n1)
  if [ -z "$line" ]; then
    echo "$name: no test summary"
    status=1
  else
    local f t
    f=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
    t=$(echo "$line" | sed -E 's/.* tests failed out of ([0-9]+).*/\1/')
    passed=$((passed + t - f))
    failed=$((failed + f))
    [ "$f" = 0 ] || status=1
  fi
  rm -f "$log"
}

run_suite "tests" "$top/out" VP_SUITE=plain
run_suite "tests (UndefinedBehaviorSanitizer)" "$top/out-ubsan" UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The end-to-end server tests (Apache, nginx with FPM, the built-in server)
# run the servers as they are installed, not under valgrind.
VP_CTEST_ARGS="-L integration -E ^E2e" run_suite "integration tests (valgrind memcheck)" "$top/out" VP_VALGRIND=1

# The fuzz targets of the pure parsers and encoders, about ten seconds each;
# each target counts as one test.
echo "=== fuzzing"
fuzz_log=$(mktemp)
"$top/scripts/fuzz.sh" 2>&1 | tee "$fuzz_log"
fuzz_passed=$(grep -c '^fuzz .*: passed$' "$fuzz_log")
fuzz_failed=$(grep -c '^fuzz .*: failed$' "$fuzz_log")
passed=$((passed + fuzz_passed))
failed=$((failed + fuzz_failed))
if [ "$fuzz_failed" != 0 ] || [ "$fuzz_passed" = 0 ]; then status=1; fi
rm -f "$fuzz_log"

echo "$passed passed, $failed failed"
exit $status
