#!/usr/bin/env bash
# The agent beside the smallest libmosquitto client (bench/minimal_mqtt_client:
# connect, one QoS-1 publish, PUBACK, disconnect), in one private network and
# mount namespace with one mosquitto (run as root). Prints:
#   - healthy start-up, process start to exit 0: the agent against the
#     emulated chip and the minimal client, runs interleaved, median and range
#     of the wall time and of the CPU time;
#   - private dirty memory (Private_Dirty of /proc/PID/smaps_rollup): the
#     agent in the update road's 90-second wait (the emulated chip answers
#     with another firmware version; median of samples 5, 10 and 15 s in)
#     against the minimal client held connected;
#   - one 32 MiB command: the messaging service's peak RSS before and after
#     (bench_large_command);
#   - bursts into the messaging service, the last one a flood of 20,000
#     commands, with the minimal client's own receive rate beside it
#     (bench_receive_burst): nothing may be lost or reordered without a
#     warning naming it;
#   - the agent's size, and what it loads (readelf NEEDED);
#   - with ARMHF_AGENT naming an armhf build of the agent: its size (stripped)
#     and its healthy start-up under qemu-arm (the armhf libraries through
#     multiarch: scripts/setup.sh arm).
#
#   [ARMHF_AGENT=build/armhf/meshprobe] bench/side_by_side.sh BUILD_DIR [RUNS]   (default 30 runs)
#
# BUILD_DIR holds meshprobe, meshprobe-emu, mp-make-gbl and bench/ (minimal_mqtt_client,
# bench_large_command, bench_receive_burst), as a build tree of the dev or
# release preset does; a copy of those files from an older build works too.
set -euo pipefail
bin="$(cd "${1:?build dir}" && pwd)"
runs="${2:-30}"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../scripts/private-hub.sh"
hub_enter "$0" "$@"
client="$bin/bench/minimal_mqtt_client"
[ -x "$client" ] || { echo "no $client (libmosquitto-dev missing when it was built)" >&2; exit 1; }
"$bin/mp-make-gbl" --size 4096 "$fw/gecko_ncp.gbl"  # a valid GBL image: the bootloader job checks it
printf '1.2.3\n' >"$fw/fw_version"
# A flood must not be cut by the broker's own queue limit (1000 by default).
hub_start_broker "$work" "max_queued_messages 0"
"$bin/meshprobe-emu" --path-file "$work/pty" &
hub_wait_file "$work/pty"
dev="$(cat "$work/pty")"

# median min max of the microsecond values in column COLUMN of standard input, in ms
stats() { awk -v c="${1:-1}" '{print $c}' | sort -n | awk '{a[NR]=$1} END {printf "median %.2f ms (%.2f to %.2f)", a[int((NR+1)/2)]/1000, a[1]/1000, a[NR]/1000}'; }
# One run of a command: its wall time and its CPU time (user and system, all
# threads), in microseconds. The CPU time hardly depends on what else the
# machine does; the wall time does.
micros() {
  local t0 t1 cpu TIMEFORMAT='%3U %3S'
  t0=$(date +%s%N)
  cpu=$({ time "$@" >/dev/null 2>&1 || echo "failed: $*" >&2; } 2>&1)
  t1=$(date +%s%N)
  echo "$(((t1 - t0) / 1000)) $(awk -v c="$cpu" 'BEGIN {split(c, x, " "); printf "%d", (x[1] + x[2]) * 1000000}')"
}

echo "== start-up, process start to exit 0, $runs runs each, interleaved"
: >"$work/agent.times"
: >"$work/client.times"
for _ in $(seq "$runs"); do
  micros "$bin/meshprobe" -d "$dev" >>"$work/agent.times"
  micros "$client" 1883 >>"$work/client.times"
done
a=$(stats 1 <"$work/agent.times")
c=$(stats 1 <"$work/client.times")
echo "agent wall time:          $a"
echo "minimal client wall time: $c"
awk -v a="$a" -v c="$c" 'BEGIN {split(a, x, " "); split(c, y, " "); printf "ratio of the medians: %.2f\n", x[2] / y[2]}'
a=$(stats 2 <"$work/agent.times")
c=$(stats 2 <"$work/client.times")
echo "agent CPU time:           $a"
echo "minimal client CPU time:  $c"
awk -v a="$a" -v c="$c" 'BEGIN {split(a, x, " "); split(c, y, " "); printf "ratio of the medians: %.2f\n", x[2] / y[2]}'

if [ -n "${ARMHF_AGENT:-}" ]; then
  echo "== the armhf agent under qemu-arm, $runs runs"
  : >"$work/armhf.times"
  for _ in $(seq "$runs"); do micros qemu-arm "$ARMHF_AGENT" -d "$dev" >>"$work/armhf.times"; done
  echo "armhf agent: wall $(stats 1 <"$work/armhf.times"), CPU $(stats 2 <"$work/armhf.times")"
  arm-linux-gnueabihf-strip -o "$work/armhf-stripped" "$ARMHF_AGENT"
  echo "armhf agent size: $(stat -c %s "$work/armhf-stripped") bytes stripped; loads: $(readelf -d "$ARMHF_AGENT" | awk '/NEEDED/ {gsub(/[][]/, "", $5); printf "%s ", $5}')"
fi

echo "== private dirty memory"
private_dirty() { awk '/^Private_Dirty:/ {print $2}' "/proc/$1/smaps_rollup"; }
kill %2 2>/dev/null || true
"$bin/meshprobe-emu" --path-file "$work/pty2" --fw-version 1.1.0 &
hub_wait_file "$work/pty2"
"$bin/meshprobe" -d "$(cat "$work/pty2")" 2>"$work/wait.log" &
agent=$!
# Three samples 5, 10 and 15 s into the run (the wait begins once the
# bootloader job is queued, within the first seconds); the median is given.
samples=()
for _ in 1 2 3; do
  sleep 5
  kill -0 "$agent" 2>/dev/null || { echo "the agent ended before its wait:" >&2; cat "$work/wait.log" >&2; exit 1; }
  samples+=("$(private_dirty "$agent")")
done
pa=$(printf '%s\n' "${samples[@]}" | sort -n | sed -n 2p)
kill -TERM "$agent"
wait "$agent" 2>/dev/null || true
"$client" 1883 hold &
held=$!
sleep 2
pc=$(private_dirty "$held")
kill -TERM "$held"
wait "$held" 2>/dev/null || true
echo "agent in the 90-second wait: $pa KiB (samples: ${samples[*]}); minimal client held connected: $pc KiB; ratio $(awk -v a="$pa" -v c="$pc" 'BEGIN {printf "%.2f", a / c}')"

export MP_BENCH_BROKER_PORT=1883
echo "== one 32 MiB command"
"$bin/bench/bench_large_command" 32 2>/dev/null || echo "bench_large_command failed"

echo "== bursts"
"$bin/bench/bench_receive_burst" 2>/dev/null || echo "bench_receive_burst failed"

echo "== the agent's file"
size=$(stat -c %s "$bin/meshprobe")
strip -o "$work/stripped" "$bin/meshprobe"
echo "size: $size bytes as built, $(stat -c %s "$work/stripped") bytes stripped"
echo "loads: $(readelf -d "$bin/meshprobe" | awk '/NEEDED/ {gsub(/[][]/, "", $5); printf "%s ", $5}')"
