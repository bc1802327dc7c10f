#!/usr/bin/env bash
# Installs every Debian package the project needs (idempotent; run as root on
# Debian 12). Extra groups:
#   fuzz     clang-14 and its sanitizer and fuzzer runtimes
#   style    clang-format and clang-tidy (the habit checks of scripts/check-style.sh)
#   arm      armhf cross build and qemu (adds the armhf architecture to dpkg)
#   bench    perf tools, and libmosquitto for the yardstick client
#   package  Debian packaging tools (dpkg-buildpackage, debhelper, lintian)
#   systemd  systemd and udev, for the packages' checks under systemd as PID 1
#            in a container (scripts/package-lifecycle.sh)
# Before it changes anything it says what it will do: the packages it
# installs and every package of the host that apt upgrades on the way (the
# armhf C library, for example, must have the same version as the host's, so
# installing it can upgrade the host's libc6).
set -euo pipefail

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

pkgs=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev
      mosquitto mosquitto-clients nlohmann-json3-dev iproute2 util-linux lrzsz)
need_armhf=0
for group in "$@"; do
  case "$group" in
    fuzz) pkgs+=(clang-14 libclang-rt-14-dev) ;;
    style) pkgs+=(clang-14 clang-format-14 clang-tidy-14) ;;
    arm)
      # armhf cross build: the cross compiler, the armhf libraries through
      # multiarch (and pkgconf:armhf, whose arm-linux-gnueabihf-pkg-config
      # the cross package build uses), and qemu with binfmt so armhf
      # programs (the tests and the emulator they start) run on this machine.
      need_armhf=1
      pkgs+=(g++-arm-linux-gnueabihf qemu-user qemu-user-static binfmt-support pkgconf:armhf
             libstdc++6:armhf libgtest-dev:armhf libgmock-dev:armhf) ;;
    bench) pkgs+=(time strace valgrind libmosquitto-dev) ;;  # libmosquitto: the yardstick client of the figures
    package) pkgs+=(dpkg-dev debhelper lintian file) ;;
    systemd) pkgs+=(systemd udev) ;;
    *) echo "setup: unknown group '$group' (fuzz, style, arm, bench, package, systemd)" >&2; exit 2 ;;
  esac
done

if ((need_armhf)) && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  echo "setup: adding the armhf architecture to dpkg (dpkg --add-architecture armhf)"
  $SUDO dpkg --add-architecture armhf
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

$SUDO apt-get update -qq
# What apt will do, before it does it: new packages (with what they pull in)
# and the host's packages it upgrades to satisfy them.
plan=$(apt-get install -s --no-install-recommends "${missing[@]}" 2>/dev/null || true)
installs=$(awk '$1 == "Inst" && $3 !~ /^\[/ {print $2}' <<<"$plan" | tr '\n' ' ')
upgrades=$(awk '$1 == "Inst" && $3 ~ /^\[/ {o = $3; n = $4; gsub(/[][]/, "", o); sub(/^\(/, "", n); printf "%s %s->%s  ", $2, o, n}' <<<"$plan")
echo "setup: installing ${missing[*]}"
[ -z "$installs" ] || echo "setup: new packages on this machine: $installs"
[ -z "$upgrades" ] || echo "setup: apt also UPGRADES these installed packages of the host: $upgrades"
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "setup: done"
