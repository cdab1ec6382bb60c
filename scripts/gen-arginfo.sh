#!/usr/bin/env bash
# Regenerates vorlixprotect_arginfo.h from vorlixprotect.stub.php with the engine's
# own gen_stub.php. gen_stub.php would download its parser; Debian packages it
# (php-parser), so we lay it where gen_stub.php looks for it, in a scratch copy.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
gen=$(php-config --prefix)/lib/php/$(php-config --phpapi)/build/gen_stub.php
[ -f "$gen" ] || gen=$(ls /usr/lib/php/*/build/gen_stub.php | head -n1)
[ -d /usr/share/php/PhpParser ] || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq php-parser >/dev/null
version=$(grep -o '\$version = "[0-9.]*"' "$gen" | grep -o '[0-9.]*[0-9]')
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$gen" "$scratch/gen_stub.php"
mkdir -p "$scratch/PHP-Parser-$version/lib"
ln -s /usr/share/php/PhpParser "$scratch/PHP-Parser-$version/lib/PhpParser"
php "$scratch/gen_stub.php" --force-regeneration "$top/vorlixprotect.stub.php"
