#!/usr/bin/env bash
# The namespace side of demo.sh; not meant to be run on its own.
set -euo pipefail
scenario="$1"
bin="$2"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

. "$(dirname "$0")/private-hub.sh"
# A private firmware directory: a tmpfs over /var/lib, seen only in here.
fw="$(hub_private_firmware_dir)"
# A synthetic GBL image (header, application info, 40000 bytes of program
# data, end tag with its CRC-32), so the agent's check of the image shows.
"$bin/mp-make-gbl" "$fw/gecko_ncp.gbl" 40000
printf '1.2.3\n' >"$fw/fw_version"

hub_start_broker "$work"

emu_args=()
case "$scenario" in
  healthy) emu_args=(--fw-version 1.2.3) ;;
  # A receiver paced like a standard one: its first 'C' comes in the same
  # read as the DFU-start answer and repeats only every 10 s; it refuses an
  # image that is not exactly the shipped one.
  update) emu_args=(--status 0x98 --update-version 1.2.3 --c-with-dfu-answer --c-interval-ms 10000
                   --expect-image "$fw/gecko_ncp.gbl") ;;
  invalid) emu_args=(--fw-version 1.1.0) ;;
  silent) emu_args=(--silent) ;;
  *) echo "unknown scenario: $scenario" >&2; exit 2 ;;
esac
"$bin/meshprobe-emu" --path-file "$work/pty" --image-out "$work/received.gbl" "${emu_args[@]}" &
hub_wait_file "$work/pty"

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
