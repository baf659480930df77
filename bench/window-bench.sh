#!/usr/bin/env bash
# Builds a window benchmark and runs it: under Xvfb when it is there (and then with
# ../shared/tools/xping.c, when that is beside the project, to ping the window from outside),
# offscreen otherwise.
# Usage: bench/window-bench.sh TARGET [its arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
target=$1
shift
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "$target" >/dev/null
bench="$build/bench/$target"

args=("$@")
if command -v xvfb-run >/dev/null; then
  xping=../shared/tools/xping.c
  if [ -f "$xping" ] && gcc -O2 "$xping" -o "$build/bench/xping" -lX11 2>/dev/null; then
    args+=(--xping "$build/bench/xping")
  fi
  exec xvfb-run -a -s "-screen 0 1280x900x24" "$bench" "${args[@]}"
else
  QT_QPA_PLATFORM=offscreen exec "$bench" "${args[@]}"
fi
