#!/usr/bin/env bash
# Installs what Pelix needs, builds it and starts the window with the demo catalogue and the
# demo picture server on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build

# The catalogue lives beside the executable. Never replace a user's own.
if [ ! -e build/bin/data.mdb ]; then
  cp data/catalogue-demo.mdb build/bin/data.mdb
  echo "演示数据库已放到 build/bin/data.mdb（用你自己的 data.mdb 替换它即可）"
fi

server_pid=""
if [ -x build/tools/pelix-picture-server ]; then
  build/tools/pelix-picture-server --port 18734 >/dev/null 2>&1 &
  server_pid=$!
  trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true' EXIT
fi
build/bin/pelix "$@"
