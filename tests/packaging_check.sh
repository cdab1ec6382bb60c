#!/usr/bin/env bash
# The package description for Composer and PHP's extension installer:
# composer validate (Debian's Composer predates the "php-ext" block in its
# schema, so that block's one publish warning is expected and the block is
# checked by packaging_check.php instead).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
composer_home=$(mktemp -d)
trap 'rm -rf "$composer_home"' EXIT
out=$(cd "$top" && COMPOSER_ALLOW_SUPERUSER=1 COMPOSER_HOME=$composer_home composer validate --no-check-publish --no-interaction 2>&1) || {
  echo "$out"
  exit 1
}
unexpected=$(echo "$out" | grep -E '^- ' | grep -v 'The property php-ext is not defined' || true)
if [ -n "$unexpected" ]; then
  echo "composer validate:"
  echo "$out"
  exit 1
fi
php -n "$top/tests/packaging_check.php" "$top"
echo "composer.json: valid; php-ext block checked"
