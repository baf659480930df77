#!/usr/bin/env bash
# The gallery preview over 500 pictures of 1920x1080 JPEG on disk (made once, in the build
# folder): time to the first screen of thumbnails and to all of them, the longest gap of the
# window's event loop, resident memory growth; once left alone and once scrolled throughout.
# Runs the real window under Xvfb when it is there (and then also pings it from outside with
# ../shared/tools/xping.c, when that is beside the project), offscreen otherwise.
# Usage: bench/preview-bench.sh [--count N] [--pictures DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target preview-bench >/dev/null
bench="$build/bench/preview-bench"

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
