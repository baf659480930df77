#!/usr/bin/env bash
# What keeping the record of runs costs (5,000 pictures, record off and on) and what reusing
# saved pictures saves (a second run of 1,000 pictures with the server stopped).
# Usage: bench/runs-bench.sh [--runs N] [--latency-ms N] [--size BYTES]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target runs-bench >/dev/null
"$build/bench/runs-bench" "$@"
