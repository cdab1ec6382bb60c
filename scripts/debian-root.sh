#!/usr/bin/env bash
# Makes a Debian root with the given packages once, and reuses it after that.
#   scripts/debian-root.sh SUITE DIR PACKAGE...
# The packages come from the same archive as this machine's own (read from its
# apt sources). A root that was made with the same suite and packages is kept
# as it is; a different package list adds what is missing.
# VP_ROOT_EXTRA_SUITES names further suites of the same archive for the root's
# apt sources (e.g. "experimental" next to sid); a package is taken from one of
# them by naming it, as in php8.5-cli/experimental. The Release files of sid
# and experimental may come with a Valid-Until already past, so a root with
# extra suites does not check it.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 SUITE DIR [PACKAGE...]" >&2; exit 2; }
suite=$1
root=$2
shift 2
packages=("$@")

# The archive this machine installs from: the first plain Debian entry.
archive() {
  local uri=""
  if compgen -G '/etc/apt/sources.list.d/*.sources' >/dev/null; then
    uri=$(awk '
      /^URIs:/ { u = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i !~ /-security$/ && u != "") { print u; exit } }
      /^$/ { u = "" }' /etc/apt/sources.list.d/*.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $3 !~ /-security$/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list)
  fi
  [ -n "$uri" ] || { echo "$0: no Debian archive in this machine's apt sources" >&2; return 1; }
  echo "$uri"
}

stamp=$root/.vp-root-ready
extra=(${VP_ROOT_EXTRA_SUITES:-})
want=$(printf '%s\n' "$suite" "${extra[@]/#/+}" "${packages[@]}" | sort | sha256sum | cut -c1-16)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi

command -v debootstrap >/dev/null || {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
}
mirror=$(archive)
if [ ! -x "$root/usr/bin/apt-get" ]; then
  echo "making a Debian $suite root in $root"
  rm -rf "$root"
  mkdir -p "$root"
  debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$root.debootstrap.log" 2>&1 || {
    tail -n 30 "$root.debootstrap.log" >&2
    exit 1
  }
fi

# Services stay down inside the root: tests start their own.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
if [ ${#extra[@]} -gt 0 ]; then
  for s in "${extra[@]}"; do
    echo "deb $mirror $s main"
  done >"$root/etc/apt/sources.list.d/vp-extra.list"
  echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/90vp-valid-until"
fi
if [ ${#packages[@]} -gt 0 ]; then
  echo "installing into the $suite root: ${packages[*]}"
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    sh -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@"' sh "${packages[@]}" \
    >"$root.install.log" 2>&1 || {
    tail -n 30 "$root.install.log" >&2
    exit 1
  }
fi
echo "$want" >"$stamp"
