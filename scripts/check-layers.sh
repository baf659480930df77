#!/usr/bin/env bash
# Fails when a library includes from one it may not use. The layers, lowest first:
#   platform <- catalogue, settings, record, thumbnails <- download <- app, cli
# catalogue, settings, record and thumbnails sit side by side and use only platform; download uses
# the first three, never thumbnails (a run does not link Qt Gui); app and cli use everything below
# them and never each other. (The libraries link the same way, and only record links Qt SQL.)
# Fails too when the tree cannot be read.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "check-layers: not inside a git checkout; cannot list the sources" >&2
  exit 2
fi
status=0
check() {
  local layer=$1
  shift
  if [ -z "$(git ls-files -- "$layer/")" ]; then
    echo "check-layers: no sources under $layer/" >&2
    status=1
    return
  fi
  local pattern
  pattern=$(printf '|%s/' "$@")
  pattern="#include \"(${pattern:1})"
  local hits rc=0
  hits=$(git grep -n -E "$pattern" -- "$layer/") || rc=$?
  case $rc in
    0)
      echo "$layer/ includes from a library it may not use:" >&2
      echo "$hits" >&2
      status=1
      ;;
    1) ;; # nothing found
    *)
      echo "check-layers: git grep failed on $layer/ ($rc)" >&2
      status=1
      ;;
  esac
}
check platform catalogue settings record thumbnails download app cli
check catalogue settings record thumbnails download app cli
check settings catalogue record thumbnails download app cli
check record catalogue settings thumbnails download app cli
check thumbnails catalogue settings record download app cli
check download thumbnails app cli
check app cli
check cli app
# Only the record speaks SQL.
if hits=$(git grep -n -E '#include <QSql|Qt6::Sql' -- platform catalogue settings thumbnails download app cli); then
  echo "only record/ may use Qt SQL:" >&2
  echo "$hits" >&2
  status=1
fi
# Below the thumbnails and the window, nothing draws: the run does not link Qt Gui.
if hits=$(git grep -n -E '#include <Q(Image|Pixmap|Painter|GuiApplication|Color|Font)|Qt6::(Gui|Widgets)' -- platform catalogue settings record download); then
  echo "only thumbnails/, app/ (and tools used by tests) may use Qt Gui:" >&2
  echo "$hits" >&2
  status=1
fi
exit $status
