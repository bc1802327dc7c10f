#!/usr/bin/env bash
# Installs every Debian package the project needs (idempotent; run as root on
# Debian 12). Extra groups: "fuzz" (clang runtime), "arm" (armhf cross build
# and qemu), "bench" (perf tools), "package" (dpkg tools for CPack .deb).
set -euo pipefail

pkgs=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev
      libmosquitto-dev mosquitto mosquitto-clients nlohmann-json3-dev iproute2 util-linux lrzsz)
for group in "$@"; do
  case "$group" in
    fuzz) pkgs+=(clang-14 libclang-rt-14-dev) ;;
    arm)
      # armhf cross build: the cross compiler, the armhf libraries through
      # multiarch, and qemu with binfmt so armhf programs (the tests and the
      # emulator they start) run on this machine.
      if ! dpkg --print-foreign-architectures | grep -qx armhf; then
        if [ "$(id -u)" -eq 0 ]; then dpkg --add-architecture armhf; else sudo dpkg --add-architecture armhf; fi
      fi
      pkgs+=(g++-arm-linux-gnueabihf qemu-user qemu-user-static binfmt-support
             libstdc++6:armhf libmosquitto-dev:armhf libgtest-dev:armhf libgmock-dev:armhf) ;;
    bench) pkgs+=(time strace valgrind) ;;
    package) pkgs+=(dpkg-dev file) ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
