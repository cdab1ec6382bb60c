#!/usr/bin/env bash
# tests/public_functions.sh MODULE: the module loads and its PHP functions are
# exactly those vorlixprotect.stub.php declares (a build a user loads carries
# none of the developer build's test-only functions).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
module=$1
want=$(sed -nE 's/^function ([A-Za-z0-9_]+)\(.*/\1/p' "$top/vorlixprotect.stub.php" | sort | tr '\n' ' ')
got=$(php -n -d extension="$module" -r '$f = get_extension_funcs("vorlixprotect"); sort($f); echo implode(" ", $f ?: []), " ";' 2>&1)
if [ "$got" != "$want" ]; then
  echo "functions of $module: $got"
  echo "declared by the stub:  $want"
  exit 1
fi
echo "functions of $module: $got"
