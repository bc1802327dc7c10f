#!/usr/bin/env bash
# Builds the Debian packages of meshprobe from the source package in debian/
# with dpkg-buildpackage, for amd64 (natively, with the unit tests) and for
# the hub (armhf, cross-built without tests), checks each with lintian
# (any error or warning fails) and copies the .deb files to out/. With armhf
# it then runs scripts/cross-install.sh: the CMake cross build and DESTDIR
# install of a hub that is not Debian, compared with the armhf package. Run
# as root on Debian 12; it installs what it needs with scripts/setup.sh.
#
#   scripts/package.sh [--twice] [amd64|armhf ...]     (default: both)
#
#   amd64   dpkg-buildpackage -b -us -uc
#   armhf   dpkg-buildpackage -b -us -uc -aarmhf -Pcross,nocheck
#   --twice build each architecture twice from the same sources, both times
#           without ccache, and compare the packages byte for byte (the
#           version and the date come from debian/changelog, through
#           SOURCE_DATE_EPOCH, so both builds must give identical files; a
#           build through ccache differs from one without it, because ccache
#           rewrites the paths in the compiler's command line)
#
# The sources are the files git knows (tracked, and new ones not ignored, as
# they are in the work tree), copied to build/deb/<arch>/meshprobe-<version>;
# dpkg-buildpackage writes its results beside that copy. DEB_BUILD_OPTIONS
# passes through (e.g. DEB_BUILD_OPTIONS=nocheck).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

twice=0
arches=()
for a in "$@"; do
  case "$a" in
    --twice) twice=1 ;;
    amd64 | armhf) arches+=("$a") ;;
    *) echo "package.sh: unknown argument '$a' (--twice, amd64, armhf)" >&2; exit 2 ;;
  esac
done
((${#arches[@]})) || arches=(amd64 armhf)
groups=(package)
[[ " ${arches[*]} " == *" armhf "* ]] && groups+=(arm)
bash scripts/setup.sh "${groups[@]}"

version=$(dpkg-parsechangelog -S Version)

# copy_sources DIR: the files git knows, as they are in the work tree.
copy_sources() {
  rm -rf "$1"
  mkdir -p "$1"
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -xf - -C "$1"
}

# build ARCH: one dpkg-buildpackage run in build/deb/ARCH; prints the time.
build() {
  local arch=$1 dir=build/deb/$1
  local args=(-b -us -uc "-j$(nproc)")
  [ "$arch" = armhf ] && args+=(-aarmhf -Pcross,nocheck)
  rm -rf "$dir"
  copy_sources "$dir/meshprobe-$version"
  local start=$SECONDS
  (cd "$dir/meshprobe-$version" && dpkg-buildpackage "${args[@]}") >"$dir.log" 2>&1 || {
    tail -n 60 "$dir.log"
    echo "package.sh: $arch: dpkg-buildpackage failed (whole log: $dir.log)" >&2
    return 1
  }
  echo "package.sh: $arch: built in $((SECONDS - start)) s (log: $dir.log)"
}

mkdir -p out
failed=0
((twice)) && export CCACHE_DISABLE=1
for arch in "${arches[@]}"; do
  build "$arch"
  dir=build/deb/$arch
  changes=$dir/meshprobe_${version}_$arch.changes
  if ((twice)); then
    mv "$dir" "$dir.first"
    mv "$dir.log" "$dir.first.log"
    build "$arch"
    same=1
    for deb in "$dir".first/*.deb; do
      if cmp -s "$deb" "$dir/$(basename "$deb")"; then
        echo "package.sh: $arch: $(basename "$deb") identical in both builds"
      else
        echo "package.sh: $arch: $(basename "$deb") DIFFERS between the two builds"
        same=0
      fi
    done
    rm -rf "$dir.first" "$dir.first.log"
    ((same)) || failed=1
  fi

  echo "package.sh: $arch: lintian"
  # lintian leaves cache files in TMPDIR: keep them in the build directory.
  mkdir -p build/deb/lintian-tmp
  if TMPDIR=$root/build/deb/lintian-tmp lintian --fail-on error,warning "$changes"; then
    echo "package.sh: $arch: lintian: no error, no warning"
  else
    echo "package.sh: $arch: lintian FAILED"
    failed=1
  fi
  rm -f out/*_"$arch".deb
  cp "$dir"/*.deb out/
  for deb in "$dir"/*.deb; do
    echo
    echo "=== out/$(basename "$deb")"
    dpkg-deb -I "$deb" | sed -n '/^ Package:/,$p'
    case "$deb" in *-dbgsym_*) continue ;; esac
    echo "--- contents"
    dpkg-deb -c "$deb"
  done
done
# A hub that is not Debian builds the same files with CMake alone: the cross
# build and DESTDIR install, checked against the armhf package just made.
if [[ " ${arches[*]} " == *" armhf "* ]]; then
  echo
  bash scripts/cross-install.sh "out/meshprobe_${version}_armhf.deb" || failed=1
fi
exit $failed
