#!/usr/bin/env bash
# The main window following whole runs of the large catalogue (../shared/fixtures/catalogue-large.mdb)
# from nginx on loopback at no added latency (see picturehosts.sh): for each keyword (学: 9,987
# pictures, 第: 176,517), in a fresh process, the real window searches and downloads every listed
# gallery as a user does, and window-run-bench prints the longest gap of the window's event loop
# during the run, the longest single event, _NET_WM_PING round trips from outside (xping), the
# run's wall time and the pictures saved. The window runs under Xvfb with openbox, so that it is
# the active window as on a desktop, with keys and clicks sent through the X server by xdotool.
#
# Usage: bench/window-run-bench.sh [--keywords 学,第]      (as root: it makes a private network
# namespace; pin it to cores of its own with taskset on a shared machine)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/picturehosts.sh"
build=${BUILD_DIR:-$here/build}
catalogue=${CATALOGUE:-$here/../shared/fixtures/catalogue-large.mdb}
keywords="学,第"
while [ $# -gt 0 ]; do
  case "$1" in
  --keywords) keywords=$2; shift 2 ;;
  *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

if ! picture_hosts_inside; then
  [ -f "$catalogue" ] || { echo "no catalogue at $catalogue" >&2; exit 1; }
  for tool in xvfb-run openbox xdotool; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup.sh" >&2; exit 1; }
  done
  cmake --build "$build" --target window-run-bench pelix-catalogue-reader >/dev/null
  xping=$here/../shared/tools/xping.c
  if [ -f "$xping" ]; then
    gcc -O2 "$xping" -o "$build/bench/xping" -lX11
  fi
  picture_hosts_enter env BUILD_DIR="$build" CATALOGUE="$catalogue" bash "$0" --keywords "$keywords"
fi

# Inside the namespaces from here on.
work=$(mktemp -d /tmp/pelix-window-run-XXXXXX)
chmod 755 "$work"
cleanup() {
  picture_hosts_stop || true
  rm -rf "$work"
}
trap cleanup EXIT
picture_hosts_start "$work"

args=(--catalogue "$(cd "$(dirname "$catalogue")" && pwd)/$(basename "$catalogue")" --work "$work"
  --keywords "$keywords")
[ -x "$build/bench/xping" ] && args+=(--xping "$build/bench/xping")
echo "window run benchmark: $(nproc) cores for it, load average $(cut -d' ' -f1-3 /proc/loadavg)"
# The window manager first, and the window once it manages the screen.
xvfb-run -a -s "-screen 0 1280x900x24" bash -c '
  openbox >/dev/null 2>&1 &
  wm=$!
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    sleep 0.05
  done
  status=0
  "$@" || status=$?
  kill "$wm" 2>/dev/null
  exit "$status"' window-run "$build/bin/window-run-bench" "${args[@]}"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
