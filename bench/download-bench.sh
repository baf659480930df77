#!/usr/bin/env bash
# Download benchmark.
#
# http: Pelix against a one-picture-at-a-time baseline, curl --parallel and aria2c, on the
# project's picture server on 127.0.0.1 (30 ms per request, 100 KiB pictures, 20 galleries x 50
# and 200 x 5). Takes about ten minutes, most of it the baseline. Columns: the median wall and CPU
# time of each client, its wall time over Pelix's, and on the curl row Pelix's CPU time over
# curl's.
#
# https: Pelix against curl --parallel --parallel-max 8 on nginx speaking HTTP/2 over TLS on
# 127.0.0.1, 1,000 pictures of 55 KiB. nginx runs as an unprivileged process of this script, with
# its own configuration, logs and document root in a temporary folder, and a certificate for
# 127.0.0.1 made here that both clients trust through their own option (Pelix's caFile setting,
# curl's --cacert), never through the system's store.
#
# thumbnails: Pelix with thumbnails off and on, alternately, on 1,000 painted pictures of about a
# megapixel from the project's picture server (30 ms per request): median wall and CPU time of each,
# their ratio, and how many thumbnails were in the cache when the run ended.
#
# Usage: bench/download-bench.sh [--case http|https|thumbnails] [--runs N] [--https-runs N]
#                                [--baseline-runs N] [--latency-ms N] [--size BYTES]
#                                [--only curl|aria2c|sequential]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target download-bench >/dev/null
bench="$build/bench/download-bench"

cases="http https thumbnails"
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  [ "${args[i]}" = "--case" ] && cases=${args[i + 1]:-}
done
needed=(curl)
[[ $cases == *http* && $cases != https ]] && needed+=(aria2c)
[[ $cases == *https* ]] && needed+=(nginx openssl)
for tool in "${needed[@]}"; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup.sh" >&2; exit 1; }
done

https_args=()
if [[ $cases == *https* ]]; then
  work=$(mktemp -d /tmp/pelix-nginx-XXXXXX)
  nginx_pid=""
  stop_nginx() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    rm -rf "$work"
  }
  trap stop_nginx EXIT
  mkdir -p "$work/root" "$work/temp"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  "$bench" --write-pictures "$work/root" 56320
  # nginx never runs as root here: as root, the script hands it to nobody.
  as_server=()
  if [ "$(id -u)" -eq 0 ]; then
    chown -R nobody:nogroup "$work"
    as_server=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  fi
  started=""
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    port=$((20000 + RANDOM % 40000))
    cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 256; }
http {
  client_body_temp_path $work/temp/body;
  proxy_temp_path $work/temp/proxy;
  fastcgi_temp_path $work/temp/fastcgi;
  uwsgi_temp_path $work/temp/uwsgi;
  scgi_temp_path $work/temp/scgi;
  types { image/jpeg jpg; }
  log_format connections '\$connection \$server_protocol \$status';
  access_log $work/access.log connections;
  sendfile on;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/root;
  }
}
EOF
    "${as_server[@]}" nginx -p "$work" -e "$work/error.log" -c "$work/nginx.conf" &
    nginx_pid=$!
    for _ in $(seq 50); do
      if curl -s -o /dev/null --cacert "$work/cert.pem" "https://127.0.0.1:$port/g0-p0.jpg"; then
        started=1
        break
      fi
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    [ -n "$started" ] && break
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  done
  if [ -z "$started" ]; then
    echo "nginx did not start:" >&2
    cat "$work/error.log" >&2 2>/dev/null || true
    exit 1
  fi
  https_args=(--https-port "$port" --cacert "$work/cert.pem" --https-log "$work/access.log")
fi

"$bench" "${https_args[@]}" "$@"
