#!/usr/bin/env bash
# The build of a hub that is not Debian (Yocto, Buildroot, a firmware tree of
# its own): a cross build with the project's toolchain file and a DESTDIR
# install, as such a build system runs them, and a check of what it
# installed. Run as root on Debian 12 (it installs the cross compiler and
# the armhf libraries with scripts/setup.sh arm); scripts/package.sh runs it
# after the armhf package.
#
#   scripts/cross-install.sh [DEB]
#
# 1. A default configure with the toolchain file alone must succeed (no
#    benchmark library, no test framework needed for a hub's build).
# 2. The hub's build, in build/cross-install:
#      cmake -S . -B build/cross-install -G Ninja \
#            -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
#            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
#            -DMESHPROBE_TESTS=OFF -DMESHPROBE_TOOLS=OFF
#      cmake --build build/cross-install
#      DESTDIR=$PWD/build/cross-install/root cmake --install build/cross-install
# 3. The installed files are exactly the agent's: the program (an ARM
#    executable), its manual page, the unit, the udev rule, the sysusers.d
#    entry, the defaults file and the firmware directory; the unit starts
#    the installed program.
# 4. With DEB (default: out/meshprobe_*_armhf.deb when there is one), the
#    Debian package holds the same files with the same contents (Debian's
#    /lib for /usr/lib of units and rules; the manual page compressed;
#    documentation and lintian overrides aside).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh arm
dir=build/cross-install
rm -rf "$dir" "$dir-default"
failed=0
check() {  # check TEXT COMMAND...
  local text=$1
  shift
  if "$@"; then echo "  ok      $text"; else echo "  FAILED  $text"; failed=1; fi
}

echo "cross-install: a default configure with the toolchain file alone"
default_configure() {
  cmake -S . -B "$dir-default" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake >"$dir-default.log" 2>&1 ||
    { tail -n 20 "$dir-default.log"; return 1; }
}
check "cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake configures (log: $dir-default.log)" default_configure
rm -rf "$dir-default"

echo "cross-install: the hub's build and DESTDIR install (log: $dir.log)"
start=$SECONDS
{
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DMESHPROBE_TESTS=OFF -DMESHPROBE_TOOLS=OFF
  cmake --build "$dir"
  DESTDIR=$PWD/$dir/root cmake --install "$dir"
} >"$dir.log" 2>&1 || { tail -n 40 "$dir.log"; echo "cross-install: the build or the install failed" >&2; exit 1; }
echo "  built and installed in $((SECONDS - start)) s"

r=$dir/root
listing() { (cd "$1" && find . -mindepth 1 \( -type f -o -type l -o -type d -empty \) | sed 's|^\.||' | sort); }
expected='/etc/default/meshprobe
/usr/bin/meshprobe
/usr/lib/systemd/system/meshprobe@.service
/usr/lib/sysusers.d/meshprobe.conf
/usr/lib/udev/rules.d/60-meshprobe.rules
/usr/share/man/man1/meshprobe.1
/var/lib/brannoc/meshprobe/firmware'
got=$(listing "$r")
echo "$got" | sed 's/^/  installed: /'
check "exactly the agent's files" test "$got" = "$expected"
check "the program is a 32-bit ARM executable" sh -c "file -L '$r/usr/bin/meshprobe' | grep -q 'ELF 32-bit LSB .* ARM'"
check "the unit starts the installed program on its device" \
  grep -qx 'ExecStart=/usr/bin/meshprobe -d /dev/%I $MESHPROBE_OPTS' "$r/usr/lib/systemd/system/meshprobe@.service"
check "the unit reads the installed defaults file" \
  grep -qx 'EnvironmentFile=-/etc/default/meshprobe' "$r/usr/lib/systemd/system/meshprobe@.service"
echo "  the agent's libraries: $(arm-linux-gnueabihf-readelf -d "$r/usr/bin/meshprobe" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')"

shopt -s nullglob
debs=("${1:-}")
[ -n "${debs[0]}" ] || debs=(out/meshprobe_*_armhf.deb)
if ((${#debs[@]})) && [ -f "${debs[0]}" ]; then
  deb=${debs[0]}
  echo "cross-install: the same files as $deb"
  x=$dir/deb
  rm -rf "$x"
  dpkg-deb -x "$deb" "$x"
  debfiles=$(listing "$x" | grep -v -e '^/usr/share/doc/' -e '^/usr/share/lintian/' | sed -e 's|^/lib/|/usr/lib/|' -e 's|\.1\.gz$|.1|' | sort)
  check "the package holds the same files" test "$debfiles" = "$expected"
  same=1
  for f in /etc/default/meshprobe /usr/lib/sysusers.d/meshprobe.conf; do
    cmp -s "$r$f" "$x$f" || { echo "  $f differs"; same=0; }
  done
  for f in /usr/lib/systemd/system/meshprobe@.service /usr/lib/udev/rules.d/60-meshprobe.rules; do
    cmp -s "$r$f" "$x${f#/usr}" || { echo "  $f differs"; same=0; }
  done
  zcmp -s "$x/usr/share/man/man1/meshprobe.1.gz" "$r/usr/share/man/man1/meshprobe.1" || { echo "  the manual page differs"; same=0; }
  check "unit, rule, sysusers entry, defaults file and manual page alike" test "$same" = 1
fi
exit $failed
