#!/usr/bin/env bash
# Scale benchmark: pelix-cli download over the large catalogue
# (../shared/fixtures/catalogue-large.mdb: 562,059 pictures in 25,000 galleries on hosts
# img0..7.pictures.test:18734), side by side with curl --parallel --parallel-max 8 on the same
# addresses, at three sizes picked by keyword (学: 9,987 pictures, 第: 176,517, "": all).
#
# nginx answers every address with 200 and a body of its own (1 KiB: the address and padding),
# at no added latency, in a private network and mount namespace that this script enters itself
# (see picturehosts.sh); nothing outside the namespace is reached or changed.
#
# For each size and each client (Pelix, optionally an earlier build of Pelix given with
# --before, and curl), run alternately --rounds times, it prints the median wall and CPU time,
# the peak resident memory and descriptors of the downloading process (sampled from /proc every
# 50 ms, and VmHWM), pictures saved and failed, the record's bytes per picture and the cost per
# picture. Then, for each Pelix build: the peak memory of a search alone over the whole
# catalogue, a second run of the 学 subset with --reuse-saved over the first's, and the wall
# time of a download whose keyword matches nothing beside pelix-cli --version. Every Pelix run
# has the soft descriptor limit of a desktop session (ulimit -n 1024).
#
# Usage: bench/scale-bench.sh [--sizes 学,第,ALL] [--rounds N] [--before BUILD_DIR]
#                             [--skip-curl] [--nofile N] [--without-thumbnails-too]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/bench/picturehosts.sh"
build=${BUILD_DIR:-$here/build}
catalogue=${CATALOGUE:-$here/../shared/fixtures/catalogue-large.mdb}
sizes="学,第,ALL"
rounds=1
before=""
skip_curl=""
nofile=1024
without_thumbnails=""
while [ $# -gt 0 ]; do
  case "$1" in
  --sizes) sizes=$2; shift 2 ;;
  --rounds) rounds=$2; shift 2 ;;
  --before) before=$(cd "$2" && pwd); shift 2 ;;
  --skip-curl) skip_curl=1; shift ;;
  --nofile) nofile=$2; shift 2 ;;
  --without-thumbnails-too) without_thumbnails=1; shift ;;
  *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

if ! picture_hosts_inside; then
  [ -f "$catalogue" ] || { echo "no catalogue at $catalogue" >&2; exit 1; }
  cmake --build "$build" --target pelix-cli pelix-catalogue-reader >/dev/null
  args=(--sizes "$sizes" --rounds "$rounds" --nofile "$nofile")
  [ -n "$before" ] && args+=(--before "$before")
  [ -n "$skip_curl" ] && args+=(--skip-curl)
  [ -n "$without_thumbnails" ] && args+=(--without-thumbnails-too)
  picture_hosts_enter env BUILD_DIR="$build" CATALOGUE="$catalogue" bash "$0" "${args[@]}"
fi

# Inside the namespaces from here on.
work=$(mktemp -d /tmp/pelix-scale-XXXXXX)
chmod 755 "$work"
sampler_pid=""
cleanup() {
  [ -n "$sampler_pid" ] && kill "$sampler_pid" 2>/dev/null || true
  picture_hosts_stop || true
  rm -rf "$work"
}
trap cleanup EXIT
picture_hosts_start "$work"

# The clients: name and the folder of pelix-cli.
clients=("after:$build/bin")
[ -n "$before" ] && clients=("before:$before/bin" "${clients[@]}")
# The downloads, also (--without-thumbnails-too) as "NAME-nt" with thumbnails=false: what the
# download itself costs, apart from the thumbnails made of its pictures on idle processors.
downloaders=("${clients[@]}")
if [ -n "$without_thumbnails" ]; then
  for c in "${clients[@]}"; do downloaders+=("${c%%:*}-nt:${c#*:}"); done
fi

keyword_of() { [ "$1" = ALL ] && echo "" || echo "$1"; }

# Samples the process's descriptors and its peak resident memory until it ends; writes
# "peak_fds vmhwm_kib" to $2.
sample() {
  local pid=$1 out=$2 fds=0 peak=0 hwm=0 n line
  while [ -d "/proc/$pid" ]; do
    n=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l) || n=0
    [ "$n" -gt "$peak" ] && peak=$n
    line=$(grep VmHWM "/proc/$pid/status" 2>/dev/null) && hwm=$(echo "$line" | awk '{print $2}')
    sleep 0.05
  done
  echo "$peak $hwm" >"$out"
}

# Runs one command under GNU time and the sampler. Prints "wall cpu maxrss_kib peak_fds vmhwm".
measure() {
  local dir=$1
  shift
  local timing="$work/time.$$" samples="$work/samples.$$"
  rm -f "$timing" "$samples"
  (
    cd "$dir"
    ulimit -Sn "$nofile"
    exec /usr/bin/time -o "$timing" -f "%e %U %S %M" "$@" >"$work/out.log" 2>"$work/err.log"
  ) &
  local pid=$!
  # The measured program is the child of time.
  local child=""
  for _ in $(seq 200); do
    child=$(pgrep -P "$pid" -n 2>/dev/null | head -1) || true
    [ -n "$child" ] && break
    sleep 0.005
  done
  [ -n "$child" ] && sample "$child" "$samples" &
  sampler_pid=$!
  wait "$pid" || true
  wait "$sampler_pid" 2>/dev/null || true
  sampler_pid=""
  read -r wall user sys maxrss < <(tail -1 "$timing")
  local fds=0 hwm=0
  [ -f "$samples" ] && read -r fds hwm <"$samples"
  awk -v w="$wall" -v u="$user" -v s="$sys" -v m="$maxrss" -v f="$fds" -v h="$hwm" \
    'BEGIN { printf "%s %.2f %s %s %s\n", w, u + s, m, f, h }'
}

pelix_env() {
  local home=$1
  mkdir -p "$home/config" "$home/data"
  echo env HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data"
}

# One Pelix download of a keyword into a fresh folder and record. Prints the measure line,
# "saved failed" and the record's bytes.
pelix_run() {
  local bin=$1 keyword=$2 tag=$3 home="$work/home-$3"
  rm -rf "$home"
  mkdir -p "$home/run"
  if [[ $tag == *-nt ]]; then
    mkdir -p "$home/config/pelix"
    printf '[download]\nthumbnails=false\n' >"$home/config/pelix/pelix.conf"
  fi
  local m
  m=$(measure "$home/run" $(pelix_env "$home") "$bin/pelix-cli" download --catalogue "$catalogue" "$keyword")
  local summary saved failed
  summary=$(tail -1 "$work/out.log")
  saved=$(echo "$summary" | sed -n 's/.*已保存 \([0-9]*\) 张.*/\1/p')
  failed=$(echo "$summary" | sed -n 's/.*失败 \([0-9]*\) 张.*/\1/p')
  local record=0
  for f in "$home/data/pelix/runs.sqlite" "$home/data/pelix/runs.sqlite-wal"; do
    [ -f "$f" ] && record=$((record + $(stat -c %s "$f")))
  done
  echo "$m ${saved:-0} ${failed:-0} $record"
}

# The curl list for a keyword, from what pelix-cli itself lists and the catalogue's addresses.
curl_list() {
  local keyword=$1 list=$2 home="$work/home-list"
  mkdir -p "$home"
  $(pelix_env "$home") "$build/bin/pelix-cli" search --tsv --catalogue "$catalogue" "$keyword" \
    2>/dev/null | cut -f2 >"$work/titles"
  mdb-export -H -d $'\t' -Q "$catalogue" pelix_data >"$work/rows" 2>/dev/null ||
    { echo "mdb-export is needed for the curl list" >&2; exit 1; }
  awk -F'\t' 'NR == FNR { want[$0] = 1; next }
    ($2 in want) { n[$2]++; d = $2; gsub(/\//, "_", d);
      printf "url = \"%s\"\noutput = \"%s/%d.jpg\"\n", $4, d, n[$2] }' \
    "$work/titles" "$work/rows" >"$list"
}

curl_run() {
  local list=$1 dir="$work/curl-run"
  rm -rf "$dir"
  mkdir -p "$dir"
  local m
  m=$(measure "$dir" curl -s --parallel --parallel-max 8 --create-dirs -K "$list")
  local saved
  saved=$(find "$dir" -type f | wc -l)
  echo "$m $saved 0 0"
}

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

echo "Scale benchmark: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), soft descriptor limit $nofile (hard $(ulimit -Hn)), $rounds round(s)"
printf '%-6s %-9s %8s %8s %8s %8s %8s %7s %8s %9s %9s %9s %7s\n' \
  size client pictures saved failed wall_s cpu_s rss_MB fds_peak rec_B/pic wall_us/p cpu_us/p vs_curl
IFS=, read -r -a size_list <<<"$sizes"
for size in "${size_list[@]}"; do
  keyword=$(keyword_of "$size")
  list="$work/list-$size"
  [ -z "$skip_curl" ] && curl_list "$keyword" "$list"
  declare -A walls=() cpus=() last=()
  for ((r = 1; r <= rounds; r++)); do
    for c in "${downloaders[@]}"; do
      name=${c%%:*}
      line=$(pelix_run "${c#*:}" "$keyword" "$name")
      walls[$name]+="$(echo "$line" | cut -d' ' -f1) "
      cpus[$name]+="$(echo "$line" | cut -d' ' -f2) "
      last[$name]=$line
    done
    if [ -z "$skip_curl" ]; then
      line=$(curl_run "$list")
      walls[curl]+="$(echo "$line" | cut -d' ' -f1) "
      cpus[curl]+="$(echo "$line" | cut -d' ' -f2) "
      last[curl]=$line
    fi
  done
  names=()
  for c in "${downloaders[@]}"; do names+=("${c%%:*}"); done
  [ -z "$skip_curl" ] && names+=(curl)
  curl_wall=""
  [ -z "$skip_curl" ] && curl_wall=$(echo "${walls[curl]}" | tr ' ' '\n' | grep . | median)
  for name in "${names[@]}"; do
    read -r _ _ maxrss fds hwm saved failed record <<<"${last[$name]}"
    wall=$(echo "${walls[$name]}" | tr ' ' '\n' | grep . | median)
    cpu=$(echo "${cpus[$name]}" | tr ' ' '\n' | grep . | median)
    pictures=$((saved + failed))
    [ "$hwm" -gt "$maxrss" ] 2>/dev/null && maxrss=$hwm
    awk -v s="$size" -v n="$name" -v p="$pictures" -v sv="$saved" -v f="$failed" -v w="$wall" \
      -v c="$cpu" -v m="$maxrss" -v fd="$fds" -v rec="$record" -v cw="$curl_wall" 'BEGIN {
        printf "%-6s %-9s %8d %8d %8d %8.2f %8.2f %7.1f %8d %9s %9.1f %9.1f %7s\n", s, n, p, sv, f, w, c,
          m / 1024, fd, (n == "curl" || p == 0) ? "-" : sprintf("%.0f", rec / p),
          p ? w * 1e6 / p : 0, p ? c * 1e6 / p : 0, cw == "" ? "-" : sprintf("%.2f", w / cw) }'
  done
  unset walls cpus last
done

# Memory after only searching the whole catalogue, to compare the runs' peaks with.
echo
for c in "${clients[@]}"; do
  name=${c%%:*} bin=${c#*:} home="$work/home-search"
  mkdir -p "$home"
  m=$(measure "$home" $(pelix_env "$home") "$bin/pelix-cli" search --tsv --catalogue "$catalogue" "")
  read -r wall cpu maxrss fds hwm <<<"$m"
  [ "$hwm" -gt "$maxrss" ] 2>/dev/null && maxrss=$hwm
  printf '%-7s search of the whole catalogue alone: peak RSS %.1f MB, wall %s s\n' "$name" \
    "$(echo "$maxrss / 1024" | bc -l)" "$wall"
done

# Reuse: the 学 subset again with --reuse-saved, against its first run, same record and folder.
echo
for c in "${clients[@]}"; do
  name=${c%%:*} bin=${c#*:} home="$work/home-reuse"
  rm -rf "$home"
  mkdir -p "$home/run"
  first=$(measure "$home/run" $(pelix_env "$home") "$bin/pelix-cli" download --catalogue "$catalogue" 学)
  second=$(measure "$home/run" $(pelix_env "$home") "$bin/pelix-cli" download --reuse-saved \
    --catalogue "$catalogue" 学)
  summary=$(tail -1 "$work/out.log")
  awk -v n="$name" -v a="${first%% *}" -v b="${second%% *}" -v s="$summary" 'BEGIN {
    printf "%-7s reuse of 9,987 pictures: first %.2f s, second with --reuse-saved %.2f s: %.1f%%\n",
      n, a, b, 100 * b / a }'
done

# Start: a download whose keyword matches nothing, on the small demo catalogue.
echo
milliseconds() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}
for c in "${clients[@]}"; do
  name=${c%%:*} bin=${c#*:} home="$work/home-start"
  mkdir -p "$home/run"
  nothing=() version=()
  for _ in $(seq 21); do
    nothing+=("$(cd "$home/run" && milliseconds $(pelix_env "$home") "$bin/pelix-cli" download \
      --catalogue "$here/data/catalogue-demo.mdb" 没有这个关键词)")
    version+=("$(milliseconds "$bin/pelix-cli" --version)")
  done
  printf '%-7s start: download matching nothing %.1f ms, --version %.1f ms (medians of 21)\n' "$name" \
    "$(printf '%s\n' "${nothing[@]}" | median | awk '{ print $1 / 1000 }')" \
    "$(printf '%s\n' "${version[@]}" | median | awk '{ print $1 / 1000 }')"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
