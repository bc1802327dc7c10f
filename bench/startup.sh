#!/usr/bin/env bash
# Start-up figures of the real binary against the emulated chip and a local
# mosquitto, in private network and mount namespaces (run as root):
#   wall time of a healthy start-up (median of N runs), peak RSS against a
#   minimal one-thread C++ program built here, threads started, binary size,
#   and the CPU time of a run that waits 90 s (the "invalid image" road:
#   bootloader job, 90-second wait, second discovery).
#
#   bench/startup.sh BUILD_DIR [RUNS] [--with-wait]
set -euo pipefail
bin="$(cd "${1:?build dir}" && pwd)"
runs="${2:-30}"
wait_run="${3:-}"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../scripts/private-hub.sh"
hub_enter "$0" "$@"
"$bin/mp-make-gbl" --size 4096 "$fw/gecko_ncp.gbl"  # a valid GBL image: the bootloader job checks it
printf '1.2.3\n' >"$fw/fw_version"
hub_start_broker "$work"
"$bin/meshprobe-emu" --path-file "$work/pty" &
hub_wait_file "$work/pty"
dev="$(cat "$work/pty")"

echo "binary size: $(stat -c %s "$bin/meshprobe") bytes ($(stat -c %s "$bin/meshprobe" | awk '{printf "%.1f", $1/1048576}') MiB, not stripped)"

times=()
for _ in $(seq "$runs"); do
  t0=$(date +%s%N)
  "$bin/meshprobe" -d "$dev" 2>/dev/null
  t1=$(date +%s%N)
  times+=($(( (t1 - t0) / 1000 )))
done
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "start-up wall time over %d runs: median %.2f ms, min %.2f ms, max %.2f ms\n", NR, a[int((NR+1)/2)]/1000, a[1]/1000, a[NR]/1000}'

rss=$(/usr/bin/time -f '%M' "$bin/meshprobe" -d "$dev" 2>&1 >/dev/null | tail -1)
cat >"$work/minimal.cpp" <<'CPP'
#include <thread>
int main() { std::thread t([] {}); t.join(); return 0; }
CPP
g++ -O2 -std=c++20 -pthread "$work/minimal.cpp" -o "$work/minimal"
base=$(/usr/bin/time -f '%M' "$work/minimal" 2>&1 | tail -1)
echo "peak RSS: meshprobe ${rss} KiB, minimal one-thread C++ program ${base} KiB, ratio $(awk -v a="$rss" -v b="$base" 'BEGIN{printf "%.2f", a/b}')"

threads=$(strace -f -qq -e trace=clone,clone3 -o "$work/strace" "$bin/meshprobe" -d "$dev" 2>/dev/null; grep -c 'CLONE_THREAD' "$work/strace" || true)
echo "threads started by a healthy start-up (besides the main thread): $threads"

if [ "$wait_run" = "--with-wait" ]; then
  kill %2 2>/dev/null || true
  "$bin/meshprobe-emu" --path-file "$work/pty2" --fw-version 1.1.0 &
  hub_wait_file "$work/pty2"
  cpu=$(/usr/bin/time -f '%U %S %e' "$bin/meshprobe" -d "$(cat "$work/pty2")" 2>&1 >/dev/null | tail -1 || true)
  echo "$cpu" | awk '{printf "90-second wait road (bootloader job, wait, second discovery): %.0f ms CPU (user %.2f s, sys %.2f s) over %.1f s wall\n", ($1+$2)*1000, $1, $2, $3}'
fi
