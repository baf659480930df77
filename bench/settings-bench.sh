#!/usr/bin/env bash
# How long reading pelix.conf takes with 10,000 and 86,034 [host:] groups; see settingsbench.cpp.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build --target settings-bench >/dev/null
build/bench/settings-bench
