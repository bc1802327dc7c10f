#!/usr/bin/env bash
# Runs one start-up of the real meshprobe binary inside private network and
# mount namespaces (started by the caller with unshare --net --mount):
# loopback up, mosquitto on 127.0.0.1:1883, the emulated chip on a
# pseudo-terminal, the firmware directory on a tmpfs. Results go to OUT.
#
#   scenario.sh OUT BINDIR
# Environment:
#   EMU_ARGS       arguments of meshprobe-emu (default none)
#   IMAGE_SIZE     bytes of the firmware image, a valid GBL image made by
#                  mp-make-gbl (default 3000, at least 76; "none": no image)
#   IMAGE_FILE     a file to ship as the firmware image instead (a GBL image
#                  made by the test, for instance)
#   VERSION_TEXT   content of fw_version (default "1.2.3\n"; "none": no file)
#   NO_BROKER=1    no mosquitto
#   SCRIPTED_BROKER  arguments of mp-scripted-broker, run on 127.0.0.1:1883
#                  instead of mosquitto (a broker that drops the agent at the
#                  first SUBSCRIBE and stays away, ...); no bus subscriber
#   DEVICE         serial device given to meshprobe (default: the emulator's)
#   MP_ARGS        the whole meshprobe command line (overrides -d/-v)
#   TIMEOUT        seconds before meshprobe is killed (default 200)
#   FW_SETUP       shell commands run in the firmware directory after the
#                  files above are written (a link, a FIFO, a big file, ...)
#   EMU_STRICT=1   the emulated chip refuses any image but the shipped one
#   SIGNAL_AFTER   send a signal to meshprobe once its standard error holds this text
#   SIGNAL         that signal's name (default TERM)
#   SECOND_AFTER   once meshprobe's standard error holds this text, run a
#                  second meshprobe with the same command line
#   AGAIN=1        once meshprobe has ended, run it once more (same command line)
#   RUN_AS         run meshprobe as this user and group id (setpriv; the
#                  emulator's line is made readable and writable for all)
#   SECOND_NAME    the name the second meshprobe of SECOND_AFTER is given for
#                  the emulator's line: symlink or bind (a bind mount); default
#                  the same path
#   LOCK_SETUP     shell commands run as root in a private /run/lock before
#                  meshprobe starts ($device is the line's path)
#   CLOSED_FDS=1   meshprobe starts with descriptors 0, 1 and 2 closed; once
#                  the chip got its first request, what they are is written
#                  to OUT/fds ("N target" per descriptor)
#   COMBINED=1     meshprobe's standard output goes where its standard error
#                  goes (OUT/stderr), one stream as under journald
#   JOURNAL=1      with COMBINED=1: JOURNAL_STREAM names that stream (its
#                  device and inode), as journald's stream is named
#   MP_NOTIFY_SOCKET  given to meshprobe (and to it alone) as NOTIFY_SOCKET
#   BROKEN_STDOUT=1  meshprobe's standard output is a pipe whose reader has
#                  already gone (every write to it fails with EPIPE)
# OUT gets: stderr, stdout, status, bus (messages seen by a subscriber),
# image (the firmware image), received (what reached the chip), emu-trace,
# broker-log, fds for CLOSED_FDS, second-stderr and second-status for
# SECOND_AFTER, and again-stderr and again-status for AGAIN.
set -uo pipefail
out="$1"
bin="$2"
mkdir -p "$out"
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; umount -R "$work/names" 2>/dev/null; rm -rf "$work"' EXIT

# shellcheck source=../../scripts/private-hub.sh
. "$(dirname "$0")/../../scripts/private-hub.sh"
fw="$(hub_private_firmware_dir)"
if [ -n "${IMAGE_FILE:-}" ]; then
  cp "$IMAGE_FILE" "$fw/gecko_ncp.gbl"
  cp "$fw/gecko_ncp.gbl" "$out/image"
elif [ "${IMAGE_SIZE:-3000}" != none ]; then
  "$bin/mp-make-gbl" --size "${IMAGE_SIZE:-3000}" "$fw/gecko_ncp.gbl"
  cp "$fw/gecko_ncp.gbl" "$out/image"
fi
if [ "${VERSION_TEXT-x}" != none ]; then printf "${VERSION_TEXT:-1.2.3\\n}" >"$fw/fw_version"; fi
if [ -n "${FW_SETUP:-}" ]; then (cd "$fw" && eval "$FW_SETUP"); fi
emu_strict=()
if [ -n "${EMU_STRICT:-}" ]; then emu_strict=(--expect-image "$out/image"); fi

# Waits (at most 30 s) until FILE holds TEXT.
wait_for_text() {
  for _ in $(seq 600); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
# Waits (at most 30 s) until meshprobe's standard error holds TEXT.
wait_for_line() { wait_for_text "$out/stderr" "$1"; }

if [ -n "${SCRIPTED_BROKER+x}" ]; then
  # shellcheck disable=SC2086
  "$bin/mp-scripted-broker" --port 1883 ${SCRIPTED_BROKER} >"$work/scripted" &
  wait_for_text "$work/scripted" listening
elif [ -z "${NO_BROKER:-}" ]; then
  hub_start_broker "$work"
  mosquitto_sub -i e2e-sub -h 127.0.0.1 -p 1883 -v -t "#" >"$out/bus" 2>/dev/null &
  for _ in $(seq 40); do
    grep -q "e2e-sub" "$work/mosquitto.log" 2>/dev/null && break
    sleep 0.05
  done
  sleep 0.2
fi

# shellcheck disable=SC2086
"$bin/meshprobe-emu" --path-file "$work/pty" --image-out "$out/received" --trace "$out/emu-trace" \
  "${emu_strict[@]}" ${EMU_ARGS:-} &
hub_wait_file "$work/pty"
device="${DEVICE:-$(cat "$work/pty")}"

args=(-v -d "$device")
# shellcheck disable=SC2206
if [ -n "${MP_ARGS+x}" ]; then args=($MP_ARGS); fi
second_args=("${args[@]}")
if [ -n "${SECOND_NAME:-}" ]; then
  names="$work/names"
  mkdir "$names"
  mount -t tmpfs tmpfs "$names"
  case "$SECOND_NAME" in
    symlink) ln -s "$device" "$names/zigbee" ;;
    bind) touch "$names/zigbee" && mount --bind "$device" "$names/zigbee" ;;
  esac
  second_args=(-v -d "$names/zigbee")
fi
if [ -n "${LOCK_SETUP:-}" ]; then
  mount -t tmpfs tmpfs /run/lock
  (cd /run/lock && eval "$LOCK_SETUP")
fi
run_as=()
if [ -n "${RUN_AS:-}" ]; then
  chmod 0666 "$(cat "$work/pty")"
  run_as=(setpriv --reuid="$RUN_AS" --regid="$RUN_AS" --clear-groups --)
fi

if [ -n "${MP_NOTIFY_SOCKET:-}" ]; then export NOTIFY_SOCKET="$MP_NOTIFY_SOCKET"; fi
if [ -n "${CLOSED_FDS:-}" ]; then
  "${run_as[@]}" "$bin/meshprobe" "${args[@]}" <&- >&- 2>&- &
elif [ -n "${COMBINED:-}" ]; then
  : >"$out/stderr"
  if [ -n "${JOURNAL:-}" ]; then export JOURNAL_STREAM="$(stat -c '%d:%i' "$out/stderr")"; fi
  "${run_as[@]}" "$bin/meshprobe" "${args[@]}" >"$out/stderr" 2>&1 &
elif [ -n "${BROKEN_STDOUT:-}" ]; then
  exec {broken}> >(exit 0)
  wait $!  # the pipe's only reader has ended
  "${run_as[@]}" "$bin/meshprobe" "${args[@]}" >&"$broken" 2>"$out/stderr" &
  exec {broken}>&-
else
  "${run_as[@]}" "$bin/meshprobe" "${args[@]}" >"$out/stdout" 2>"$out/stderr" &
fi
agent=$!
if [ -n "${CLOSED_FDS:-}" ]; then
  (wait_for_text "$out/emu-trace" "^request" &&
    for fd in 0 1 2; do echo "$fd $(readlink "/proc/$agent/fd/$fd")"; done >"$out/fds") &
fi
(sleep "${TIMEOUT:-200}"; kill -KILL "$agent" 2>/dev/null) &
watchdog=$!
if [ -n "${SIGNAL_AFTER:-}" ]; then
  (wait_for_line "$SIGNAL_AFTER" && kill -"${SIGNAL:-TERM}" "$agent") &
fi
if [ -n "${SECOND_AFTER:-}" ]; then
  wait_for_line "$SECOND_AFTER"
  timeout 30 "${run_as[@]}" "$bin/meshprobe" "${second_args[@]}" >/dev/null 2>"$out/second-stderr"
  echo $? >"$out/second-status"
fi
wait "$agent"
echo $? >"$out/status"
if [ -n "${AGAIN:-}" ]; then
  timeout 30 "${run_as[@]}" "$bin/meshprobe" "${args[@]}" >/dev/null 2>"$out/again-stderr"
  echo $? >"$out/again-status"
fi
pkill -P "$watchdog" 2>/dev/null
kill "$watchdog" 2>/dev/null
sleep 0.2
if [ -f "$work/mosquitto.log" ]; then cp "$work/mosquitto.log" "$out/broker-log"; fi
