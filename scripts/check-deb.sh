#!/usr/bin/env bash
# Installs the module's Debian package into a clean root, checks that every
# server API sees the module with the packaged settings, removes and purges
# it, and checks that nothing is left.
#   scripts/check-deb.sh ROOT PACKAGE.deb
# ROOT is a Debian root with the engine (php<version>-cli, -cgi, -fpm) and
# without the module; it is used through an overlay, so it stays clean.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 ROOT PACKAGE.deb" >&2; exit 2; }
root=$(cd "$1" && pwd)
deb=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
[ -f "$deb" ] || { echo "no package at $deb" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/upper" "$work/work" "$work/merged"
cp "$deb" "$work/upper.deb"

unshare -m --propagation private /bin/bash -s "$root" "$work" "$(basename "$deb")" <<'INNER'
set -uo pipefail
root=$1 work=$2 name=$3
mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/work" "$work/merged" || exit 1
m=$work/merged
mount -t proc proc "$m/proc"
mount --rbind /dev "$m/dev"
mount -t tmpfs tmpfs "$m/tmp"
mount -t tmpfs tmpfs "$m/run"
cp "$work/upper.deb" "$m/tmp/$name"
cp /etc/resolv.conf "$m/etc/resolv.conf" 2>/dev/null || true

in_root() {
  chroot "$m" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
failures=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}

version=$(in_root php -r 'echo PHP_MAJOR_VERSION, ".", PHP_MINOR_VERSION;')
package=php$version-vorlixprotect
echo "engine $version, package $package"
check "the package depends on the cJSON library" sh -c "dpkg-deb -f '$m/tmp/$name' Depends | grep -q libcjson1"
check "no module before the package" sh -c "! chroot '$m' php -m | grep -qx vorlixprotect"

if ! in_root apt-get install -y -qq --no-install-recommends "/tmp/$name" >"$work/install.log" 2>&1; then
  echo "FAILED: apt-get install of the package"
  tail -n 30 "$work/install.log"
  exit 1
fi
echo "ok: installed with its dependencies"
check "the cJSON library came with it" sh -c "chroot '$m' dpkg-query -W -f='\${Status}' libcjson1 | grep -q 'install ok installed'"
check "module file in the engine's extension directory" \
  test -f "$m$(in_root php-config$version --extension-dir 2>/dev/null || in_root php -r 'echo ini_get("extension_dir");')/vorlixprotect.so"
check "snippet in mods-available" test -f "$m/etc/php/$version/mods-available/vorlixprotect.ini"
sapis=$(cd "$m/etc/php/$version" && for d in */conf.d; do echo "${d%/conf.d}"; done)
for sapi in $sapis; do
  check "enabled for $sapi" test -L "$m/etc/php/$version/$sapi/conf.d/20-vorlixprotect.ini"
done
check "php -m lists it" sh -c "chroot '$m' php -m | grep -qx vorlixprotect"
check "php-cgi -m lists it" sh -c "chroot '$m' php-cgi$version -m 2>/dev/null | grep -qx vorlixprotect || chroot '$m' php-cgi -m | grep -qx vorlixprotect"
check "PHP-FPM lists it" sh -c "chroot '$m' php-fpm$version -m | grep -qx vorlixprotect"
ri=$(in_root php --ri vorlixprotect 2>&1)
for line in "vorlixprotect.ip => 127.0.0.1 => 127.0.0.1" "vorlixprotect.port => 1721 => 1721" \
  "vorlixprotect.log_all_commands => 0 => 0" "Version => 5.2.60"; do
  check "php --ri shows '$line'" grep -qF "$line" <<<"$ri"
done
check "PHP-FPM has the packaged settings" sh -c \
  "chroot '$m' php-fpm$version -i | grep -qF 'vorlixprotect.port => 1721 => 1721'"
check "PHP-FPM configuration test passes" sh -c "chroot '$m' php-fpm$version -t >/dev/null 2>&1"

if ! in_root apt-get remove -y -qq "$package" >"$work/remove.log" 2>&1; then
  echo "FAILED: apt-get remove"
  tail -n 30 "$work/remove.log"
  exit 1
fi
for sapi in $sapis; do
  check "disabled for $sapi after removal" test ! -e "$m/etc/php/$version/$sapi/conf.d/20-vorlixprotect.ini"
done
check "php -m no longer lists it" sh -c "! chroot '$m' php -m | grep -qx vorlixprotect"
check "module file gone" sh -c "! find '$m/usr/lib/php' -name vorlixprotect.so | grep -q ."
if ! in_root apt-get purge -y -qq "$package" >"$work/purge.log" 2>&1; then
  echo "FAILED: apt-get purge"
  tail -n 30 "$work/purge.log"
  exit 1
fi
check "snippet gone after purge" test ! -e "$m/etc/php/$version/mods-available/vorlixprotect.ini"
check "no dangling links to the snippet" sh -c "! find '$m/etc/php' -xtype l -name '*vorlixprotect*' | grep -q ."
check "dpkg knows nothing of it" sh -c "! chroot '$m' dpkg-query -W '$package' 2>/dev/null | grep -q ."
[ $failures -eq 0 ]
INNER
