#!/usr/bin/env bash
# Runs the whole start-up of meshprobe against the co-processor emulator and
# a local mosquitto, inside private network and mount namespaces (so the
# built-in broker address 127.0.0.1:1883 and firmware directory are the
# demo's own and nothing on the host is touched). Run as root.
#
#   scripts/demo.sh [healthy|update|invalid|silent]   (default: healthy)
#
#   healthy  the chip runs the shipped firmware: exit 0 within a second
#   update   the chip has no application image: the shipped GBL image is
#            verified, DFU + XMODEM upload, the 90-second wait, second
#            discovery, exit 0
#   invalid  the chip runs another firmware version: bootloader job, second
#            discovery after 90 s, exit 1
#   silent   the chip never answers: exit 1 with TIMEOUT
set -euo pipefail
cd "$(dirname "$0")/.."
scenario="${1:-healthy}"
bash scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target meshprobe meshprobe-emu mp-make-gbl >/dev/null
exec unshare --net --mount --propagation private bash scripts/demo-inner.sh "$scenario" "$PWD/build/dev"
