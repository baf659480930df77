#!/usr/bin/env bash
# Fails when a C++ source is not formatted with the repository's .clang-format.
#   --fix   formats them instead
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format-14 -i "${files[@]}"
  exit 0
fi
if ! clang-format-14 --dry-run --Werror "${files[@]}" 2>/tmp/pelix-format.$$; then
  grep 'error:' /tmp/pelix-format.$$ | cut -d: -f1 | sort -u | sed 's/^/not formatted: /' >&2
  rm -f /tmp/pelix-format.$$
  echo "Run: bash scripts/check-format.sh --fix" >&2
  exit 1
fi
rm -f /tmp/pelix-format.$$
