#!/usr/bin/env bash
# Catalogue benchmark: index build against libmdb's own read of the table (mdb-export), and
# whole-catalogue and one-word searches. Usage: bench/catalogue-bench.sh [CATALOGUE.mdb]
set -euo pipefail
cd "$(dirname "$0")/.."
mdb=${1:-../shared/fixtures/catalogue-large.mdb}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target cataloguebench >/dev/null
start=$(date +%s.%N)
mdb-export "$mdb" pelix_data > /dev/null
end=$(date +%s.%N)
printf 'libmdb read        %.0f ms (mdb-export of pelix_data to /dev/null)\n' "$(echo "($end - $start) * 1000" | bc -l)"
build/bin/cataloguebench "$mdb" 5
