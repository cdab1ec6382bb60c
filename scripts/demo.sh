#!/usr/bin/env bash
# Installs and builds what the demonstration uses (the module as a user loads
# it, and the dev agent), then runs a PHP script with the module loaded while
# the dev agent watches, in a private network namespace (the agent's address
# is a fixed abstract socket; the namespace keeps the demo from meeting any
# other agent on this host).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
start=$SECONDS
step() { printf '[demo %3ds] %s\n' "$((SECONDS - start))" "$*"; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# quietly NAME COMMAND...: runs COMMAND, shows its output only if it fails.
quietly() {
  local name=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "demo: $name failed" >&2
    exit 1
  fi
}
step "installing the packages the demonstration needs (compiler, CMake, PHP 8.2, cJSON)"
quietly "installing the packages" "$top/scripts/install-deps.sh" --demo
step "building the module and the dev agent into out-release/"
quietly "the build" "$top/scripts/build.sh" --release
step "ready; the demonstration:"
echo
unshare -n "$top/scripts/demo-inner.sh"
echo
step "done"
