#!/usr/bin/env bash
# Installs what building and testing need (Debian 12, as root); with --demo,
# only what the demonstration's build and run use.
set -euo pipefail
if [ "${1:-}" = "--demo" ]; then
  packages=(build-essential cmake pkg-config php8.2-dev php8.2-cli libcjson-dev)
else
  packages=(
    build-essential cmake pkg-config clang libclang-rt-14-dev
    php8.2-dev php8.2-cli php8.2-cgi php8.2-fpm php8.2-opcache php8.2-uopz php-parser
    php8.2-zip php8.2-gd php8.2-bz2 php8.2-curl
    libcjson-dev libgtest-dev libgmock-dev libbenchmark-dev
    valgrind libfcgi-bin
    apache2 libapache2-mod-php8.2 nginx curl composer python3
  )
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # The web servers are installed for the tests, which start their own
  # instances; keep the packages from starting (and enabling) system ones.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# uopz is there for the tests, which load it themselves. Its package turns it
# on for every server API, and its default takes exit() away from all PHP on
# the machine: off in the machine's configuration.
if compgen -G '/etc/php/*/*/conf.d/*uopz.ini' >/dev/null && command -v phpdismod >/dev/null; then
  phpdismod -v ALL -s ALL uopz
fi
