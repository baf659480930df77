#!/usr/bin/env bash
# Fails when a layer includes from a layer above it: platform <- catalogue <- download <- app, cli.
# (The libraries link the same way, and the lower ones see only Qt Core's headers.)
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
check() {
  local layer=$1
  shift
  local pattern
  pattern=$(printf '|%s/' "$@")
  pattern="#include \"(${pattern:1})"
  if hits=$(git grep -n -E "$pattern" -- "$layer/" 2>/dev/null); then
    echo "$layer/ includes from a layer above it:" >&2
    echo "$hits" >&2
    status=1
  fi
}
check platform catalogue download app cli
check catalogue download app cli
check download app cli
check app cli
check cli app
exit $status
