#!/usr/bin/env bash
# Builds everything, then runs a PHP script with the module loaded while the
# dev agent watches, in a private network namespace (the agent's address is
# a fixed abstract socket; the namespace keeps the demo from meeting any other
# agent on this host).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" >/dev/null
exec unshare -n "$top/scripts/demo-inner.sh"
