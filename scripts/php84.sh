#!/usr/bin/env bash
# PHP 8.4 of the test bench: scripts/engine.sh 8.4 (build | run CMD...).
exec "$(dirname "$0")/engine.sh" 8.4 "$@"
