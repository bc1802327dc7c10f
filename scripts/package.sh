#!/usr/bin/env bash
# Builds the Debian packages of meshprobe for amd64 and for the hub (armhf):
# release builds without tests, CPack DEB, one package per component
# (meshprobe, meshprobe-tools). Run as root on Debian 12; it installs what it
# needs with scripts/setup.sh arm package.
#
#   scripts/package.sh [amd64|armhf ...]     (default: both)
#
# Build directories build/pkg-amd64 and build/pkg-armhf (presets
# "package-amd64" and "package-armhf"); the .deb files end up in out/.
# The packages are only built and inspected here, never installed.
set -euo pipefail
cd "$(dirname "$0")/.."

arches=("$@")
((${#arches[@]})) || arches=(amd64 armhf)
groups=(package)
for a in "${arches[@]}"; do
  case "$a" in
    amd64) ;;
    armhf) groups+=(arm) ;;
    *) echo "package.sh: unknown architecture '$a' (amd64 or armhf)" >&2; exit 2 ;;
  esac
done
bash scripts/setup.sh "${groups[@]}"

mkdir -p out
for a in "${arches[@]}"; do
  start=$SECONDS
  preset=package-$a
  bdir=build/pkg-$a
  cmake --preset "$preset" >/dev/null
  # Tests and benchmarks are off: "all" is the agent and the tools.
  cmake --build --preset "$preset"
  rm -rf "$bdir/packages"
  # dpkg-shlibdeps finds the armhf libraries through multiarch (their
  # packages, libmosquitto1:armhf and so on, are installed by setup.sh arm).
  cpack --preset "$preset"
  rm -f out/*_"$a".deb
  cp "$bdir"/packages/*.deb out/
  echo "package.sh: $a packages built in $((SECONDS - start)) s"
done

for deb in out/*.deb; do
  case "$deb" in
    *_amd64.deb) [[ " ${arches[*]} " == *" amd64 "* ]] || continue ;;
    *_armhf.deb) [[ " ${arches[*]} " == *" armhf "* ]] || continue ;;
  esac
  echo
  echo "=== $deb"
  dpkg-deb -I "$deb"
  echo "--- contents"
  dpkg-deb -c "$deb"
done
