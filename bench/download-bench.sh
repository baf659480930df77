#!/usr/bin/env bash
# Download benchmark: Pelix against a one-picture-at-a-time baseline, curl --parallel and
# aria2c, on the project's picture server on 127.0.0.1 (30 ms per request, 100 KiB pictures,
# 20 galleries x 50 and 200 x 5). Takes about ten minutes, most of it the baseline. Columns: the
# median wall and CPU time of each client, its wall time over Pelix's, and on the curl row
# Pelix's CPU time over curl's.
# Usage: bench/download-bench.sh [--runs N] [--baseline-runs N] [--latency-ms N] [--size BYTES]
#                                [--only curl|aria2c|sequential]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target download-bench >/dev/null
for tool in curl aria2c; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup.sh" >&2; exit 1; }
done
"$build/bench/download-bench" "$@"
