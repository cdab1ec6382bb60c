#!/usr/bin/env bash
# The module as users and packagers build it: phpize, configure, make, and
# make install into a staging root. The module lands in the engine's
# extension directory, loads by name through the conf.d snippet with the
# snippet's settings, carries no test-only functions and exports only what
# it should.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
cp -r "$top/config.m4" "$top/vorlixprotect.stub.php" "$top/vorlixprotect_arginfo.h" "$work/"
cp -r "$top/src/." "$work/src/"
find "$work/src" -name CMakeLists.txt -delete
cd "$work"
phpize >/dev/null
./configure --quiet >/dev/null
make -j"$(nproc)" >/dev/null
make install INSTALL_ROOT="$work/root" >/dev/null
ext_dir=$(php-config --extension-dir)
module=$work/root$ext_dir/vorlixprotect.so
[ -f "$module" ] || { echo "make install put no vorlixprotect.so into $ext_dir under the staging root"; exit 1; }
mkdir "$work/conf.d"
cp "$top/packaging/vorlixprotect.ini" "$work/conf.d/20-vorlixprotect.ini"
printf 'extension_dir=%s\n' "$work/root$ext_dir" >"$work/php.ini"
settings=$(PHP_INI_SCAN_DIR="$work/conf.d" php -c "$work/php.ini" -r \
  'echo extension_loaded("vorlixprotect") ? "loaded" : "missing", " ", ini_get("vorlixprotect.ip"), " ", ini_get("vorlixprotect.port"), " ", ini_get("vorlixprotect.log_all_commands");')
[ "$settings" = "loaded 127.0.0.1 1721 0" ] || { echo "through the conf.d snippet: $settings"; exit 1; }
php -n -d extension="$module" -m | grep -qx vorlixprotect || { echo "module does not load"; exit 1; }
out=$(php -n -d extension="$module" -r 'echo json_encode([function_exists("__vorlix_test_state"), function_exists("__vrigc")]);')
[ "$out" = "[false,true]" ] || { echo "unexpected functions: $out"; exit 1; }
exports=$(nm -D --defined-only "$module" | awk '$2 == "T" {print $3}' | sort | tr '\n' ' ')
[ "$exports" = "GetUnsignedActionFromString get_module " ] || { echo "unexpected exports: $exports"; exit 1; }
echo "phpize build loads; exports: $exports"
