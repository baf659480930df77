#!/usr/bin/env bash
# Builds the Debian package in a build tree (default: build) and checks it: its fields and files,
# the desktop entry and the metainfo against their validators, the manual page through man, and
# pelix-cli run from the unpacked package.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
rm -f "$dir"/pelix_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/pelix_*.deb)
echo "$deb: $(stat -c %s "$deb") bytes"
dpkg-deb --info "$deb"

status=0
fail() {
  echo "package: $*" >&2
  status=1
}
contents=$(dpkg-deb --contents "$deb")
for path in ./usr/lib/pelix/pelix ./usr/lib/pelix/pelix-cli ./usr/lib/pelix/pelix-catalogue-reader \
  ./usr/lib/pelix/pelix-thumbnailer.so \
  "./usr/bin/pelix -> ../lib/pelix/pelix" "./usr/bin/pelix-cli -> ../lib/pelix/pelix-cli" \
  ./usr/share/applications/pelix.desktop ./usr/share/metainfo/app.pelix.pelix.metainfo.xml \
  ./usr/share/icons/hicolor/scalable/apps/pelix.svg ./usr/share/man/man1/pelix-cli.1.gz; do
  grep -qF " $path" <<<"$contents" || fail "missing $path"
done
depends=$(dpkg-deb --field "$deb" Depends)
for lib in libqt6widgets6 libmdb3 libcurl4 qt6-qpa-plugins libqt6svg6 libqt6sql6-sqlite qt6-image-formats-plugins; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
file "$root"/usr/lib/pelix/*
echo "desktop-file-validate:"
out=$(desktop-file-validate "$root/usr/share/applications/pelix.desktop" 2>&1) || fail "desktop-file-validate failed"
[ -z "$out" ] || fail "desktop-file-validate: $out"
echo "appstreamcli validate --no-net:"
appstreamcli validate --no-net "$root/usr/share/metainfo/app.pelix.pelix.metainfo.xml" || fail "appstreamcli validate failed"
out=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/pelix-cli.1.gz" 2>&1 >/dev/null) || fail "man failed"
[ -z "$out" ] || fail "man: $out"
MANWIDTH=80 man -l "$root/usr/share/man/man1/pelix-cli.1.gz" 2>/dev/null | grep -q "EXIT STATUS" || fail "man page not rendered"
# The unpacked program finds its reader beside it.
"$root/usr/bin/pelix-cli" --version
found=$(HOME="$root" "$root/usr/bin/pelix-cli" search --tsv --catalogue data/catalogue-demo.mdb "" 2>/dev/null | wc -l)
[ "$found" = 8 ] || fail "pelix-cli from the package listed $found galleries of the demo catalogue, not 8"
exit $status
