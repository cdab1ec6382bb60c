#!/usr/bin/env bash
# The module as users and packagers build it: phpize, configure, make, and
# make install into a staging root. The result loads, carries no test-only
# functions and exports only what it should.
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
module=$(find "$work/root" -name vorlixprotect.so)
[ -n "$module" ] || { echo "make install put no vorlixprotect.so under the staging root"; exit 1; }
php -n -d extension="$module" -m | grep -qx vorlixprotect || { echo "module does not load"; exit 1; }
out=$(php -n -d extension="$module" -r 'echo json_encode([function_exists("__vorlix_test_state"), function_exists("__vrigc")]);')
[ "$out" = "[false,true]" ] || { echo "unexpected functions: $out"; exit 1; }
exports=$(nm -D --defined-only "$module" | awk '$2 == "T" {print $3}' | sort | tr '\n' ' ')
[ "$exports" = "GetUnsignedActionFromString get_module " ] || { echo "unexpected exports: $exports"; exit 1; }
echo "phpize build loads; exports: $exports"
