#!/usr/bin/env bash
# The namespace side of demo.sh; not meant to be run on its own.
set -euo pipefail
scenario="$1"
bin="$2"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

ip link set lo up
# A private firmware directory: a tmpfs over /var/lib, seen only in here.
mount -t tmpfs tmpfs /var/lib
fw=/var/lib/brannoc/meshprobe/firmware
mkdir -p "$fw"
head -c 40000 /dev/urandom >"$fw/gecko_ncp.gbl"
printf '1.2.3\n' >"$fw/fw_version"

printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n' >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && break; sleep 0.1; done

emu_args=()
case "$scenario" in
  healthy) emu_args=(--fw-version 1.2.3) ;;
  update) emu_args=(--status 0x98 --update-version 1.2.3 --c-interval-ms 200) ;;
  invalid) emu_args=(--fw-version 1.1.0) ;;
  silent) emu_args=(--silent) ;;
  *) echo "unknown scenario: $scenario" >&2; exit 2 ;;
esac
"$bin/meshprobe-emu" --path-file "$work/pty" --image-out "$work/received.gbl" "${emu_args[@]}" &
for _ in $(seq 50); do [ -s "$work/pty" ] && break; sleep 0.1; done

if command -v mosquitto_sub >/dev/null; then
  mosquitto_sub -h 127.0.0.1 -p 1883 -v -t 'pt:j1/mt:evt/#' >"$work/bus.txt" &
  sleep 0.2
fi

echo "== scenario: $scenario; chip on $(cat "$work/pty"); running meshprobe -v =="
set +e
"$bin/meshprobe" -v -d "$(cat "$work/pty")"
status=$?
set -e
echo "== meshprobe exited with status $status =="
if [ -s "$work/bus.txt" ]; then sleep 0.2; echo "== seen on the bus =="; cat "$work/bus.txt"; fi
if [ -s "$work/received.gbl" ]; then
  size=$(stat -c %s "$fw/gecko_ncp.gbl")
  if cmp -s <(head -c "$size" "$work/received.gbl") "$fw/gecko_ncp.gbl"; then
    echo "== the emulated chip received the ${size}-byte image byte for byte ($(stat -c %s "$work/received.gbl") bytes with padding) =="
  else
    echo "== the image the emulated chip received differs from the shipped one =="
  fi
fi
exit $status
