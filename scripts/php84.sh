#!/usr/bin/env bash
# The second engine of the test bench: Debian 13's PHP 8.4 in a Debian root
# of its own (made once, then reused), with this source tree mounted at the
# same path inside it, so the module, the dev agent and the tests build and
# run against PHP 8.4 exactly as they do here against 8.2.
#   scripts/php84.sh build          build into out-php84/
#   scripts/php84.sh run CMD...     run CMD inside the root, in the tree
# VP_PHP84_ROOT sets where the root lives.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
root=${VP_PHP84_ROOT:-/var/cache/vorlixprotect/trixie-php84}
packages=(
  build-essential cmake pkg-config
  php8.4-dev php8.4-cli php8.4-cgi php8.4-fpm php8.4-opcache php8.4-uopz
  libcjson-dev libgtest-dev libgmock-dev libfcgi-bin
  apache2 libapache2-mod-php8.4 nginx curl composer python3 procps iproute2
  dpkg-dev debhelper dh-php php-all-dev xml2
)

ensure_root() {
  "$top/scripts/debian-root.sh" trixie "$root" "${packages[@]}"
  # uopz is there for the tests, which load it themselves; its package turns
  # it on for every server API of the root.
  if compgen -G "$root/etc/php/*/*/conf.d/*uopz.ini" >/dev/null; then
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin phpdismod -v ALL -s ALL uopz
  fi
}

# Runs a command inside the root in a mount namespace of its own: the mounts
# go away with it.
inside() {
  mkdir -p "$root$top"
  unshare -m --propagation private /bin/bash -c '
    set -e
    root=$1 top=$2
    shift 2
    # the fresh /tmp and /run first, so that a tree kept below either is
    # bound over them, not hidden under them
    mount -t tmpfs tmpfs "$root/tmp"
    mount -t tmpfs tmpfs "$root/run"
    mkdir -p "$root$top"
    mount --bind "$top" "$root$top"
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    cd "$root$top"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      ${UBSAN_OPTIONS:+UBSAN_OPTIONS=$UBSAN_OPTIONS} ${VP_SUITE:+VP_SUITE=$VP_SUITE} \
      /bin/bash -c "cd \"\$0\" && exec \"\$@\"" "$PWD_IN" "$@"
  ' inside "$root" "$top" "$@"
}

case "${1:-}" in
  build)
    ensure_root
    PWD_IN=$top inside /bin/bash -c 'cmake -S . -B out-php84 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVP_BENCH=OFF >/dev/null && cmake --build out-php84 -j"$(nproc)"'
    ;;
  run)
    shift
    ensure_root
    PWD_IN=${PWD_IN:-$PWD} inside "$@"
    ;;
  *)
    echo "usage: $0 build | run CMD..." >&2
    exit 2
    ;;
esac
