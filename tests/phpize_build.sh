#!/usr/bin/env bash
# The module as users and packagers build it: phpize, configure, make, and
# make install into a staging root. The module lands in the engine's
# extension directory, loads by name through the conf.d snippet with the
# snippet's settings, carries no test-only functions and exports only what
# it should. Every step that fails says which step it was, how it ended and
# what it printed.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# The module talks to whatever agent listens on its address at start-up: run
# in a network namespace of our own so that an agent on this host (a demo, a
# developer's session) cannot answer.
if [ -z "${VP_PHPIZE_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  VP_PHPIZE_NETNS=1 exec unshare -n "$0" "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log=$work/step.log

fail() {
  echo "PhpizeBuild: $1"
  exit 1
}

# step NAME COMMAND...: runs COMMAND with its output kept aside; on failure
# prints the step, the exit status (or the signal) and the end of the output.
step() {
  local name=$1
  shift
  "$@" >"$log" 2>&1
  local rc=$?
  if [ $rc -ne 0 ]; then
    local how="exit status $rc"
    [ $rc -gt 128 ] && how="$how (signal $((rc - 128)): $(kill -l $((rc - 128)) 2>/dev/null))"
    echo "PhpizeBuild: step '$name' failed, $how: $*"
    echo "--- last lines of its output:"
    tail -n 40 "$log"
    exit 1
  fi
}

# php_out NAME COMMAND...: like step, and leaves the standard output in $out.
php_out() {
  local name=$1
  shift
  "$@" >"$work/out" 2>"$log"
  local rc=$?
  out=$(cat "$work/out")
  if [ $rc -ne 0 ]; then
    echo "PhpizeBuild: step '$name' failed, exit status $rc: $*"
    echo "--- standard output:"
    echo "$out"
    echo "--- standard error:"
    tail -n 40 "$log"
    exit 1
  fi
}

mkdir "$work/src" || fail "cannot make $work/src"
step "copy sources" cp -r "$top/config.m4" "$top/vorlixprotect.stub.php" "$top/vorlixprotect_arginfo.h" "$work/"
step "copy sources" cp -r "$top/src/." "$work/src/"
find "$work/src" -name CMakeLists.txt -delete
cd "$work" || fail "cannot enter $work"
step phpize phpize
step configure ./configure --quiet
step make make -j"$(nproc)"
step "make install" make install INSTALL_ROOT="$work/root"
php_out "php-config" php-config --extension-dir
ext_dir=$out
module=$work/root$ext_dir/vorlixprotect.so
[ -f "$module" ] || fail "make install put no vorlixprotect.so into $ext_dir under the staging root"
mkdir "$work/conf.d"
cp "$top/packaging/vorlixprotect.ini" "$work/conf.d/20-vorlixprotect.ini"
printf 'extension_dir=%s\n' "$work/root$ext_dir" >"$work/php.ini"
php_out "settings through the conf.d snippet" env PHP_INI_SCAN_DIR="$work/conf.d" php -c "$work/php.ini" -r \
  'echo extension_loaded("vorlixprotect") ? "loaded" : "missing", " ", ini_get("vorlixprotect.ip"), " ", ini_get("vorlixprotect.port"), " ", ini_get("vorlixprotect.log_all_commands");'
[ "$out" = "loaded 127.0.0.1 1721 0" ] || fail "through the conf.d snippet: $out"
php_out "module list" php -n -d extension="$module" -m
grep -qx vorlixprotect <<<"$out" || fail "module does not load; php -m printed: $out"
php_out "functions" "$top/tests/public_functions.sh" "$module"
php_out "exported symbols" nm -D --defined-only "$module"
exports=$(awk '$2 == "T" {print $3}' <<<"$out" | sort | tr '\n' ' ')
[ "$exports" = "GetUnsignedActionFromString get_module " ] || fail "unexpected exports: $exports"
echo "phpize build loads; exports: $exports"
