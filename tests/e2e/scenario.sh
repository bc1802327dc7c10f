#!/usr/bin/env bash
# Runs one start-up of the real meshprobe binary inside private network and
# mount namespaces (started by the caller with unshare --net --mount):
# loopback up, mosquitto on 127.0.0.1:1883, the emulated chip on a
# pseudo-terminal, the firmware directory on a tmpfs. Results go to OUT.
#
#   scenario.sh OUT BINDIR
# Environment:
#   EMU_ARGS       arguments of meshprobe-emu (default none)
#   IMAGE_SIZE     bytes of the firmware image (default 3000; "none": no image)
#   VERSION_TEXT   content of fw_version (default "1.2.3\n"; "none": no file)
#   NO_BROKER=1    no mosquitto
#   DEVICE         serial device given to meshprobe (default: the emulator's)
#   MP_ARGS        the whole meshprobe command line (overrides -d/-v)
#   TIMEOUT        seconds before meshprobe is killed (default 200)
# OUT gets: stderr, stdout, status, bus (messages seen by a subscriber),
# image (the firmware image), received (what reached the chip), emu-trace.
set -uo pipefail
out="$1"
bin="$2"
mkdir -p "$out"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

# shellcheck source=../../scripts/private-hub.sh
. "$(dirname "$0")/../../scripts/private-hub.sh"
fw="$(hub_private_firmware_dir)"
if [ "${IMAGE_SIZE:-3000}" != none ]; then
  head -c "${IMAGE_SIZE:-3000}" /dev/urandom >"$fw/gecko_ncp.gbl"
  cp "$fw/gecko_ncp.gbl" "$out/image"
fi
if [ "${VERSION_TEXT-x}" != none ]; then printf "${VERSION_TEXT:-1.2.3\\n}" >"$fw/fw_version"; fi

if [ -z "${NO_BROKER:-}" ]; then
  hub_start_broker "$work"
  mosquitto_sub -i e2e-sub -h 127.0.0.1 -p 1883 -v -t "#" >"$out/bus" 2>/dev/null &
  for _ in $(seq 40); do
    grep -q "e2e-sub" "$work/mosquitto.log" 2>/dev/null && break
    sleep 0.05
  done
  sleep 0.2
fi

# shellcheck disable=SC2086
"$bin/meshprobe-emu" --path-file "$work/pty" --image-out "$out/received" --trace "$out/emu-trace" ${EMU_ARGS:-} &
hub_wait_file "$work/pty"
device="${DEVICE:-$(cat "$work/pty")}"

if [ -n "${MP_ARGS+x}" ]; then
  # shellcheck disable=SC2086
  timeout "${TIMEOUT:-200}" "$bin/meshprobe" $MP_ARGS >"$out/stdout" 2>"$out/stderr"
else
  timeout "${TIMEOUT:-200}" "$bin/meshprobe" -v -d "$device" >"$out/stdout" 2>"$out/stderr"
fi
echo $? >"$out/status"
sleep 0.2
