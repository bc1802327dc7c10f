#!/usr/bin/env bash
# Builds the firmware package of the integrator's guide exactly as
# docs/integrator.md shows it ("Shipping the firmware as its own package"):
# takes the files of the source package from the guide's text, adds an image
# and its version file, builds the package with dpkg-buildpackage, checks it
# with lintian (any error or warning fails) and checks that it holds the two
# firmware files at the agent's path and depends on meshprobe. Run as root
# on Debian 12; it installs what it needs with scripts/setup.sh package.
#
#   scripts/firmware-package.sh [IMAGE]
#
# IMAGE defaults to a GBL image of 40000 random bytes of program data (the
# agent flashes nothing but a valid GBL image). The version comes from the guide's
# changelog (fw_version holds the same). The package is copied to out/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
image=${1:-}
[ -z "$image" ] || [ -f "$image" ] || { echo "firmware-package: no file $image" >&2; exit 2; }

bash scripts/setup.sh package

work=$root/build/firmware-package
rm -rf "$work"
src=$work/brannoc-ncp-firmware
mkdir -p "$src"

# The fenced block after the marker line: every "# debian/NAME" line starts a
# file, which runs to the next such line; blank lines at a file's end are the
# guide's spacing, not part of the file.
awk -v dir="$src" '
  /^<!-- scripts\/firmware-package.sh takes the files from the next block -->$/ { armed = 1; next }
  armed && !inblock && /^```/ { inblock = 1; next }
  inblock && /^```/ { flush(); exit }
  inblock && /^# debian\/[^ ]+$/ { flush(); name = substr($0, 3); n = 0; next }
  inblock && name != "" { lines[++n] = $0 }
  function flush(   i, last, path) {
    if (name == "") return
    last = n
    while (last > 0 && lines[last] == "") last--
    path = dir "/" name
    system("mkdir -p \"$(dirname \"" path "\")\"")
    printf "" >path
    for (i = 1; i <= last; i++) print lines[i] >>path
    close(path)
    files++
  }
  END { if (files == 0) exit 1 }
' docs/integrator.md || { echo "firmware-package: no source package found in docs/integrator.md" >&2; exit 1; }
for f in control changelog copyright rules install source/format; do
  [ -s "$src/debian/$f" ] || { echo "firmware-package: the guide has no debian/$f" >&2; exit 1; }
done
chmod +x "$src/debian/rules"

version=$(cd "$src" && dpkg-parsechangelog -S Version)
if [ -n "$image" ]; then
  cp "$image" "$src/gecko_ncp.gbl"
else
  # Header tag (format version 3), one program data tag, end tag with the
  # CRC-32 of every byte before its value: gzip's trailer holds the same
  # CRC-32, little-endian.
  le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)); }
  {
    printf %b "$(le32 0x03A617EB)$(le32 8)$(le32 0x03000000)$(le32 0)$(le32 0xFE0101FE)$(le32 40004)$(le32 0)"
    head -c 40000 /dev/urandom
    printf %b "$(le32 0xFC0404FC)$(le32 4)"
  } >"$work/image-body"
  { cat "$work/image-body"; gzip -c "$work/image-body" | tail -c 8 | head -c 4; } >"$src/gecko_ncp.gbl"
fi
echo "${version%%+*}" >"$src/fw_version"

(cd "$src" && dpkg-buildpackage -b -us -uc) >"$work/build.log" 2>&1 || {
  tail -n 40 "$work/build.log"
  echo "firmware-package: dpkg-buildpackage failed (whole log: $work/build.log)" >&2
  exit 1
}
deb=$work/brannoc-ncp-firmware_${version}_all.deb
echo "firmware-package: built $(basename "$deb") ($work/build.log)"

failed=0
mkdir -p "$work/lintian-tmp"
if TMPDIR=$work/lintian-tmp lintian --fail-on error,warning "$deb"; then
  echo "firmware-package: lintian: no error, no warning"
else
  echo "firmware-package: lintian FAILED"
  failed=1
fi

files=$(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ {print $6}' | grep -v '^\./usr/share/doc/' | sort)
expected=$'./var/lib/brannoc/meshprobe/firmware/fw_version\n./var/lib/brannoc/meshprobe/firmware/gecko_ncp.gbl'
if [ "$files" = "$expected" ]; then
  echo "firmware-package: holds gecko_ncp.gbl and fw_version in /var/lib/brannoc/meshprobe/firmware/"
else
  printf 'firmware-package: unexpected files:\n%s\n' "$files"
  failed=1
fi
depends=$(dpkg-deb -f "$deb" Depends)
if [[ ",$depends," == *", meshprobe,"* || ",$depends," == *",meshprobe,"* ]]; then
  echo "firmware-package: depends on meshprobe ($depends)"
else
  echo "firmware-package: Depends is '$depends', without meshprobe"
  failed=1
fi
if cmp -s "$src/gecko_ncp.gbl" <(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./var/lib/brannoc/meshprobe/firmware/gecko_ncp.gbl); then
  echo "firmware-package: the image is the one given, byte for byte"
else
  echo "firmware-package: the packaged image differs from the one given"
  failed=1
fi
mkdir -p out
cp "$deb" out/
echo "firmware-package: out/$(basename "$deb")"
exit $failed
