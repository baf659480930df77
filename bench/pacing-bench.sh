#!/usr/bin/env bash
# How closely a run holds maxKiBPerSecond: runs of 12 s or more at several limits against the
# project's picture server on 127.0.0.1, the rate received over the limit for each.
# Usage: bench/pacing-bench.sh [--seconds N] [--limits KIB,KIB,...] [--transfers N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target pacing-bench >/dev/null
"$build/bench/pacing-bench" "$@"
