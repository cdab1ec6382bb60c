#!/usr/bin/env bash
# The further engines of the test bench, each in a Debian root of its own
# (made once, then reused), with this source tree mounted at the same path
# inside it, so the module, the dev agent and the tests build and run against
# that PHP exactly as they do here against 8.2:
#   8.4  Debian 13's PHP 8.4, root VP_PHP84_ROOT (default .../trixie-php84)
#   8.5  PHP 8.5 from Debian's experimental suite over sid, root VP_PHP85_ROOT
#        (default .../sid-php85)
#   scripts/engine.sh VERSION root         make the root (nothing else)
#   scripts/engine.sh VERSION path         print where the root lives
#   scripts/engine.sh VERSION build        build into out-php84/, out-php85/
#   scripts/engine.sh VERSION run CMD...   run CMD inside the root, in the tree
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
version=${1:-}
case "$version" in
  8.4)
    root=${VP_PHP84_ROOT:-/var/cache/vorlixprotect/trixie-php84}
    suite=trixie
    extra_suites=""
    packages=(
      build-essential cmake pkg-config
      php8.4-dev php8.4-cli php8.4-cgi php8.4-fpm php8.4-opcache php8.4-uopz
      php8.4-zip php8.4-gd php8.4-bz2 php8.4-curl
      libcjson-dev libgtest-dev libgmock-dev libfcgi-bin
      apache2 libapache2-mod-php8.4 nginx curl composer python3 procps iproute2
      dpkg-dev debhelper dh-php php-all-dev xml2
    )
    ;;
  8.5)
    root=${VP_PHP85_ROOT:-/var/cache/vorlixprotect/sid-php85}
    # Only the engine's own packages come from experimental (named per
    # package): taking the whole suite first would bring its newer toolchain
    # too. OPcache is built into 8.5: there is no package of its own; nor is
    # there a uopz for 8.5 yet (the tests that need it skip). Composer and
    # php-all-dev bring sid's default engine (8.4) along; the php, php-cgi
    # and php-config commands are 8.5's all the same (see ensure_root).
    suite=sid
    extra_suites=experimental
    packages=(
      build-essential cmake pkg-config
      php8.5-dev/experimental php8.5-cli/experimental php8.5-cgi/experimental
      php8.5-fpm/experimental php8.5-common/experimental php8.5-readline/experimental
      php8.5-zip/experimental php8.5-gd/experimental php8.5-bz2/experimental
      php8.5-curl/experimental
      php-common/sid
      libcjson-dev libgtest-dev libgmock-dev libfcgi-bin
      apache2 libapache2-mod-php8.5/experimental nginx curl composer python3 procps iproute2
      dpkg-dev debhelper dh-php php-all-dev xml2
    )
    ;;
  *)
    echo "usage: $0 8.4|8.5 root | path | build | run CMD..." >&2
    exit 2
    ;;
esac
shift
build_dir=out-php${version/./}

ensure_root() {
  VP_ROOT_EXTRA_SUITES=$extra_suites "$top/scripts/debian-root.sh" "$suite" "$root" "${packages[@]}"
  # uopz is there for the tests, which load it themselves; its package turns
  # it on for every server API of the root.
  if compgen -G "$root/etc/php/*/*/conf.d/*uopz.ini" >/dev/null; then
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin phpdismod -v ALL -s ALL uopz
  fi
  # Where the root has another engine too, the unversioned commands the
  # build and the tests run are this engine's.
  if [ "$(ls "$root/etc/php" | wc -l)" -gt 1 ]; then
    local name
    for name in php php-cgi php-config phpize; do
      chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        update-alternatives --quiet --set "$name" "/usr/bin/$name$version"
    done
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
  root)
    ensure_root
    ;;
  path)
    echo "$root"
    ;;
  build)
    ensure_root
    PWD_IN=$top inside /bin/bash -c 'cmake -S . -B "$0" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVP_BENCH=OFF >/dev/null && cmake --build "$0" -j"$(nproc)"' "$build_dir"
    ;;
  run)
    shift
    ensure_root
    PWD_IN=${PWD_IN:-$PWD} inside "$@"
    ;;
  *)
    echo "usage: $0 $version root | path | build | run CMD..." >&2
    exit 2
    ;;
esac
