#!/usr/bin/env bash
# Wake-ups of the whole meshprobe process while it sits in its 90-second
# wait: the real binary against the emulated chip answering with another
# firmware version ("invalid image": bootloader job, then the wait) and a
# local mosquitto, in private network and mount namespaces (run as root).
#
# Counts the context switches (voluntary and not) of every thread of the
# process from /proc/PID/task/*/status over a window inside the wait, and
# prints them per second, in all and per thread, with the number of
# threads the process has in the wait (/proc/PID/task).
#
#   bench/idle_wakeups.sh BUILD_DIR [WINDOW_SECONDS]     (default 70)
set -euo pipefail
bin="$(cd "${1:?build dir}" && pwd)"
window="${2:-70}"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../scripts/private-hub.sh"
hub_enter "$0" "$@"
((window > 0 && window <= 80)) || { echo "window must be 1..80 s (inside the 90-second wait)" >&2; exit 2; }
"$bin/mp-make-gbl" --size 4096 "$fw/gecko_ncp.gbl"  # a valid GBL image: the bootloader job checks it
printf '1.2.3\n' >"$fw/fw_version"
hub_start_broker "$work"
"$bin/meshprobe-emu" --path-file "$work/pty" --fw-version 1.1.0 &
hub_wait_file "$work/pty"

"$bin/meshprobe" -d "$(cat "$work/pty")" 2>"$work/meshprobe.log" &
pid=$!

# One line per thread: tid name switches, and the kernel function it waits
# in (do_sys_poll, futex_wait_queue, hrtimer_nanosleep ...).
sample() {
  local t
  for t in /proc/"$pid"/task/*; do
    [ -r "$t/status" ] || continue
    awk -v tid="${t##*/}" -v name="$(cat "$t/comm" 2>/dev/null)" -v wchan="$(cat "$t/wchan" 2>/dev/null)" \
      '/^(non)?voluntary_ctxt_switches:/ {n += $2} END {print tid, name, n, (wchan == "" ? "-" : wchan)}' \
      "$t/status" 2>/dev/null || true
  done
}

# The wait begins once the bootloader job has been queued: leave the
# start-up a few seconds, then count over the window.
sleep 5
kill -0 "$pid" 2>/dev/null || { echo "meshprobe ended before the wait:" >&2; cat "$work/meshprobe.log" >&2; exit 1; }
sample >"$work/before"
sleep "$window"
sample >"$work/after"
kill -0 "$pid" 2>/dev/null || { echo "meshprobe ended inside the window" >&2; exit 1; }
echo "threads of the process in the 90-second wait: $(find /proc/"$pid"/task -mindepth 1 -maxdepth 1 | wc -l)"

awk -v window="$window" '
  NR == FNR { before[$1] = $3; next }
  {
    d = $3 - (($1 in before) ? before[$1] : 0)
    total += d
    line[++n] = sprintf("  thread %-7s %-14s waits in %-22s %5d switches  %.3f/s%s", $1, $2, $4, d, d / window,
                        ($1 in before) ? "" : "  (new in the window)")
    seen[$1] = 1
  }
  END {
    for (t in before) if (!(t in seen)) gone++
    printf "whole process over %d s of the 90-second wait: %d context switches, %.3f wake-ups/s\n", window, total, total / window
    for (i = 1; i <= n; i++) print line[i]
    if (gone) printf "  %d thread(s) ended inside the window (not counted)\n", gone
  }' "$work/before" "$work/after"
wait "$pid" || true
