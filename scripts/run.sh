#!/usr/bin/env bash
# Installs what Pelix needs, builds it and starts the window with the demo catalogue and the
# demo picture server on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh run
# A unity build, as CI builds and tests it (scripts/test.sh): the program a user starts is compiled
# the way the one the tests passed on was.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build build

# The catalogue lives beside the executable. Never replace a user's own.
if [ ! -e build/bin/data.mdb ]; then
  cp data/catalogue-demo.mdb build/bin/data.mdb
  echo "演示数据库已放到 build/bin/data.mdb（用你自己的 data.mdb 替换它即可）"
fi

# The demo picture server. Its output goes to a log beside the build; when it cannot start, the
# downloads of the demo catalogue would all fail, so say so and why before the window opens.
port=18734
server_pid=""
server_log=build/pelix-picture-server.log
if [ -x build/tools/pelix-picture-server ]; then
  build/tools/pelix-picture-server --port "$port" >"$server_log" 2>&1 &
  server_pid=$!
  trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true' EXIT
  # It prints "serving" once it listens, or exits with the reason.
  for _ in $(seq 50); do
    grep -qs "serving" "$server_log" && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if grep -q "serving" "$server_log" && kill -0 "$server_pid" 2>/dev/null; then
    echo "演示图片服务器：http://127.0.0.1:$port/（日志：$server_log）"
  else
    kill "$server_pid" 2>/dev/null || true
    server_pid=""
    {
      echo "演示图片服务器没能启动，演示数据库的图片将全部下载失败。"
      echo "demo picture server did not start; the demo catalogue's downloads will all fail:"
      sed 's/^/  /' "$server_log"
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        echo "端口 $port 已被占用 / port $port is already taken:"
        ss -ltnpH "sport = :$port" 2>/dev/null | sed 's/^/  /' || true
      fi
    } >&2
  fi
fi
build/bin/pelix "$@"
