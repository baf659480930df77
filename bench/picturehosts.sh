# Sourced by the benchmarks that download the large catalogue (scale-bench.sh, window-run-bench.sh):
# nginx answers every address of the catalogue's hosts img0..7.pictures.test:18734 with 200 and a
# body of its own (1 KiB: the address and padding), at no added latency. It runs as an
# unprivileged process in a private network and mount namespace, where /etc/hosts points those
# host names at 127.0.0.1; nothing outside the namespace is reached or changed.

# Whether this script already runs inside the namespaces.
picture_hosts_inside() { [ -n "${PELIX_PICTURE_HOSTS_INSIDE:-}" ]; }

# Runs the command (the calling script again, with what it needs in its environment) inside new
# namespaces, in place of this shell. Needs root.
picture_hosts_enter() {
  [ "$(id -u)" -eq 0 ] || { echo "run as root: the bench makes a private network namespace" >&2; exit 1; }
  for tool in nginx curl unshare setpriv; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup.sh" >&2; exit 1; }
  done
  exec env PELIX_PICTURE_HOSTS_INSIDE=1 unshare --net --mount --propagation private "$@"
}

# Inside the namespaces: loopback up, the host names bound to it and nginx started with its files
# in the folder $1 (which the caller removes). Sets picture_hosts_pid; picture_hosts_stop ends it.
picture_hosts_pid=""
picture_hosts_start() {
  local work=$1
  ip link set lo up
  {
    echo "127.0.0.1 localhost"
    for h in 0 1 2 3 4 5 6 7; do echo "127.0.0.1 img$h.pictures.test"; done
  } >"$work/hosts"
  mount --bind "$work/hosts" /etc/hosts

  mkdir -p "$work/nginx/temp"
  local pad
  pad=$(head -c 960 /dev/zero | tr '\0' 'x')
  cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  access_log off;
  keepalive_requests 1000000;
  default_type image/jpeg;
  server {
    listen 127.0.0.1:18734 default_server;
    location / { return 200 "\$host\$uri $pad\n"; }
  }
}
EOF
  chown -R nobody:nogroup "$work/nginx"
  setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
    nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
  picture_hosts_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://img0.pictures.test:18734/p/000000/001.jpg" && break
    kill -0 "$picture_hosts_pid" 2>/dev/null || { cat "$work/nginx/error.log" >&2; exit 1; }
    sleep 0.05
  done
  curl -sf -o /dev/null "http://img7.pictures.test:18734/x" || { echo "nginx did not answer" >&2; exit 1; }
}

picture_hosts_stop() {
  [ -n "$picture_hosts_pid" ] && kill "$picture_hosts_pid" 2>/dev/null && wait "$picture_hosts_pid" 2>/dev/null
  picture_hosts_pid=""
}
