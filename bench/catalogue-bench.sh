#!/usr/bin/env bash
# Catalogue benchmark: index build against libmdb's own read of the table (mdb-export), whole-catalogue
# and one-word searches, the catalogue reader's memory, and how long a 4 GB file that is no
# catalogue takes to be refused. Usage: bench/catalogue-bench.sh [CATALOGUE.mdb]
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

# 4 GB of zeros, sparse: it costs no disk, only what reading it would cost.
echo
sparse=$(mktemp --tmpdir pelix-not-a-catalogue.XXXXXX.mdb)
trap 'rm -f "$sparse"' EXIT
truncate -s 4G "$sparse"
build/bin/cataloguebench --refuse "$sparse"
