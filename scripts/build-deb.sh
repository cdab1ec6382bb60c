#!/usr/bin/env bash
# Builds the Debian package of the module (php<version>-vorlixprotect, one per
# engine this machine has) with Debian's PHP extension helpers, into OUTDIR
# (default out-deb/). VP_DEB_PHP_VERSIONS names the engines to build for
# instead (e.g. "8.5" where sid's default engine is installed beside it).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/out-deb}
mkdir -p "$out"
out=$(cd "$out" && pwd)
needed=(dpkg-dev debhelper dh-php php-all-dev xml2 libcjson-dev)
missing=()
for p in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/php-vorlixprotect
mkdir "$tree"
cp -a "$top/debian" "$top/package.xml" "$top/config.m4" "$top/vorlixprotect.stub.php" \
  "$top/vorlixprotect_arginfo.h" "$top/src" "$top/packaging" "$tree/"
cd "$tree"
# debian/control names one binary package per engine found here, or per
# engine named (the helpers read the names from the source paragraph).
if [ -n "${VP_DEB_PHP_VERSIONS:-}" ]; then
  sed -i "/^Source: /a X-PHP-Versions: $VP_DEB_PHP_VERSIONS" debian/control.in
fi
/usr/share/dh-php/gen-control -a
if ! dpkg-buildpackage -b -us -uc >"$work/build.log" 2>&1; then
  echo "dpkg-buildpackage failed:" >&2
  tail -n 40 "$work/build.log" >&2
  exit 1
fi
mkdir -p "$out"
rm -f "$out"/*.deb
cp "$work"/*.deb "$out/"
ls "$out"
