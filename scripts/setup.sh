#!/usr/bin/env bash
# Installs everything Pelix needs to build, run and test on Debian 12.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# tinyproxy is for the tests, which start their own on a loopback port; its service is not used.
PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-translations-l10n qt6-l10n-tools libgl-dev libqt6sql6-sqlite libqt6svg6
  qt6-image-formats-plugins
  mdbtools mdbtools-dev
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev
  fonts-noto-cjk
  libxcb1-dev
  xvfb xauth x11-utils x11-apps xdotool imagemagick fonts-liberation libx11-dev openbox
  curl aria2 time bc nginx-light openssl tinyproxy stress-ng dbus-daemon
  clang libclang-rt-14-dev clang-format-14
  desktop-file-utils appstream dpkg-dev file man-db
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
