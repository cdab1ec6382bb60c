#!/usr/bin/env bash
# Runs every test on both engines of the test bench:
#  - PHP 8.2 (this machine's): the normal build, the UndefinedBehaviorSanitizer
#    build, and the integration tests under valgrind memcheck (engine
#    allocator off, so request memory is checked too);
#  - PHP 8.4, in a Debian 13 root, and PHP 8.5, in a Debian sid root with
#    the engine from experimental (scripts/engine.sh): the normal build;
#  - the Debian package of each engine, built, installed into a clean root,
#    seen by every server API, and removed (scripts/check-deb.sh);
#  - the demonstration (scripts/demo.sh) and the public functions of the
#    module it builds;
#  - the fuzz targets of the pure parsers and encoders, about a minute.
# Any failure or finding fails the run; the last line counts everything.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bookworm=${VP_PHP82_ROOT:-/var/cache/vorlixprotect/bookworm-php82}

# The Debian roots (the further engines, the clean PHP 8.2 root of the
# package check) take minutes each to make on a fresh machine, mostly
# waiting on the archive: they are made in the background while this
# machine's own builds and suites run, each with a log, and waited for where
# they are used. debootstrap is installed first, so that no two apt-get run
# on this machine at once.
command -v debootstrap >/dev/null ||
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null ||
  exit 1
root_logs=$(mktemp -d)
# a root left half made is made again by the next run, but not while this
# one still writes it
trap 'wait; rm -rf "$root_logs"' EXIT
declare -A root_pids
# start_root NAME COMMAND...: makes a root in the background.
start_root() {
  local name=$1
  shift
  (
    start=$SECONDS
    "$@"
    rc=$?
    echo "$name root: exit status $rc after $((SECONDS - start)) s"
    exit $rc
  ) >"$root_logs/$name" 2>&1 &
  root_pids[$name]=$!
}
# wait_root NAME: true once the root is made; its log when that failed.
wait_root() {
  local name=$1
  if wait "${root_pids[$name]}"; then
    tail -n 1 "$root_logs/$name"
    return 0
  fi
  echo "making the $name root failed:"
  cat "$root_logs/$name"
  return 1
}
start_root php8.4 "$top/scripts/engine.sh" 8.4 root
start_root php8.5 "$top/scripts/engine.sh" 8.5 root
start_root php8.2-package "$top/scripts/debian-root.sh" bookworm "$bookworm" php8.2-cli php8.2-cgi php8.2-fpm php8.2-opcache procps

"$top/scripts/install-deps.sh" || exit 1
"$top/scripts/build.sh" || exit 1
"$top/scripts/build.sh" --ubsan || exit 1

passed=0
failed=0
skipped=0
status=0

# run_suite NAME DIR [VAR=VALUE...]: ctest in DIR; VP_RUN_IN prefixes the
# command (an engine's root).
run_suite() {
  local name=$1 dir=$2
  shift 2
  echo "=== $name"
  local log
  log=$(mktemp)
  (cd "$dir" && env "$@" ${VP_RUN_IN:-} ctest -j"$(nproc)" ${VP_CTEST_ARGS:-} --output-on-failure --timeout 900) 2>&1 | tee "$log"
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n1)
  if [ -z "$line" ]; then
    echo "$name: no test summary"
    failed=$((failed + 1))
    status=1
  else
    local f t s
    f=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
    t=$(echo "$line" | sed -E 's/.* tests failed out of ([0-9]+).*/\1/')
    # ctest counts a skipped test among the passed ones: not here
    s=$(grep -cE '\*\*\*Skipped' "$log" || true)
    passed=$((passed + t - f - s))
    failed=$((failed + f))
    skipped=$((skipped + s))
    [ "$f" = 0 ] || status=1
  fi
  rm -f "$log"
}

# run_check NAME COMMAND...: one test that is a whole command.
run_check() {
  local name=$1
  shift
  echo "=== $name"
  if "$@"; then
    passed=$((passed + 1))
    echo "$name: passed"
  else
    failed=$((failed + 1))
    status=1
    echo "$name: FAILED"
  fi
}

run_suite "tests (PHP 8.2)" "$top/out" VP_SUITE=plain
# The packaging tests build the module with phpize, not with the sanitizer:
# the plain suite has run them.
VP_CTEST_ARGS="-LE packaging" run_suite "tests (PHP 8.2, UndefinedBehaviorSanitizer)" "$top/out-ubsan" UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The end-to-end server tests (Apache, nginx with FPM, the built-in server)
# run the servers as they are installed, not under valgrind.
VP_CTEST_ARGS="-L integration -E ^E2e" run_suite "integration tests (PHP 8.2, valgrind memcheck)" "$top/out" VP_VALGRIND=1

engine_ready=()
for version in 8.4 8.5; do
  if wait_root "php$version" && "$top/scripts/engine.sh" "$version" build; then
    engine_ready+=("$version")
    VP_RUN_IN="$top/scripts/engine.sh $version run" run_suite "tests (PHP $version)" "$top/out-php${version/./}" VP_SUITE=plain
  else
    echo "PHP $version: the root or the build failed"
    failed=$((failed + 1))
    status=1
  fi
done

wait_root php8.2-package
run_check "Debian package (PHP 8.2)" bash -c '
  set -e
  "$1/scripts/build-deb.sh" "$1/out-deb"
  "$1/scripts/debian-root.sh" bookworm "$2" php8.2-cli php8.2-cgi php8.2-fpm php8.2-opcache procps
  "$1/scripts/check-deb.sh" "$2" "$1/out-deb/php8.2-vorlixprotect_"*_amd64.deb
' check "$top" "$bookworm"
# Each engine's package is built in its root and checked in a copy of it;
# the sid root has sid's default engine beside 8.5, so the build is limited
# to the engine under test.
for version in 8.4 8.5; do
  if [[ " ${engine_ready[*]} " != *" $version "* ]]; then
    echo "=== Debian package (PHP $version)"
    echo "Debian package (PHP $version): FAILED (no root or build of PHP $version)"
    failed=$((failed + 1))
    status=1
    continue
  fi
  run_check "Debian package (PHP $version)" bash -c '
    set -e
    out=out-deb-php${2/./}
    "$1/scripts/engine.sh" "$2" run env VP_DEB_PHP_VERSIONS="$2" scripts/build-deb.sh "$out"
    "$1/scripts/check-deb.sh" "$("$1/scripts/engine.sh" "$2" path)" "$1/$out/php$2-vorlixprotect_"*_amd64.deb
  ' check "$top" "$version"
done

# README's demonstration, with the module a user loads (no test-only functions).
run_check "demonstration" "$top/tests/demo_check.sh"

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

echo "$skipped skipped"
echo "$passed passed, $failed failed"
exit $status
