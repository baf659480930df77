#!/usr/bin/env bash
# What keeping the record of runs costs (5,000 pictures, record off and on), what reusing saved
# pictures saves (a second run of 1,000 pictures with the server stopped) and what hashing every
# picture as it arrives costs (5,000 pictures, hashing off and on, and SHA-256's own speed).
# Usage: bench/runs-bench.sh [--runs N] [--latency-ms N] [--size BYTES] [--case record|reuse|hashing]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target runs-bench >/dev/null
"$build/bench/runs-bench" "$@"
