#!/usr/bin/env bash
# Installs what Pelix needs on Debian 12, in two named sets:
#   bash scripts/setup.sh run    what building and running the programs needs (scripts/run.sh)
#   bash scripts/setup.sh test   that, and what the tests, sanitizers, fuzzers, package check and
#                                benchmarks need (scripts/test.sh; the default)
# Only packages not yet installed are fetched, so a second call costs a second.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

set_name=${1:-test}
case $set_name in
  run | test) ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

# Building and running: the compilers and Qt, libmdb, SQLite's headers (the record's hot statements
# go to it directly), libcurl and the demo picture server's cpp-httplib, the Chinese fonts and
# translations, the image and SVG plugins.
RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-translations-l10n qt6-l10n-tools libgl-dev libqt6sql6-sqlite libqt6svg6
  qt6-image-formats-plugins
  mdbtools mdbtools-dev libsqlite3-dev
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev
  fonts-noto-cjk
  libxcb1-dev
)
# Testing: a display server and window manager for the window's tests and screenshots, real
# servers (nginx, tinyproxy: the tests start their own on loopback; their services are not used),
# download tools the benchmarks compare with, clang and its linker for the AddressSanitizer tree
# and the fuzzers, the formatter, and the validators of the package check.
TEST_PACKAGES=(
  xvfb xauth x11-utils x11-apps xdotool imagemagick fonts-liberation libx11-dev openbox
  curl aria2 time bc nginx-light openssl tinyproxy stress-ng dbus-daemon
  clang libclang-rt-14-dev lld clang-format-14
  desktop-file-utils appstream dpkg-dev file man-db
)

packages=("${RUN_PACKAGES[@]}")
[ "$set_name" = test ] && packages+=("${TEST_PACKAGES[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
