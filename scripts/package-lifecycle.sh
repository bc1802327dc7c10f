#!/usr/bin/env bash
# Checks the amd64 packages the way a hub integrator meets them: under
# systemd as PID 1 (a throw-away container, scripts/systemd-container.sh),
# install, start by the adapter's device, start limit, upgrade during a run,
# removal during a run, purge. The chip is meshprobe-emu (from the
# meshprobe-tools package) on a pseudo-terminal, the broker the container's
# own mosquitto, the firmware the integrator's guide's package
# (scripts/firmware-package.sh). Run as root on Debian 12, after
# scripts/package.sh amd64 (it takes out/*_amd64.deb).
#
#   scripts/package-lifecycle.sh [OLD_DEB_DIR]
#
# OLD_DEB_DIR holds the packages of an earlier version (meshprobe_*.deb);
# with it the check installs those first, so that the install of out/ is
# an upgrade. Every check prints "ok" or "FAILED"; the exit status is 1 if
# any failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
old_dir=${1:-}

bash scripts/setup.sh package systemd
. scripts/systemd-container.sh

shopt -s nullglob
debs=(out/meshprobe_*_amd64.deb out/meshprobe-tools_*_amd64.deb)
((${#debs[@]} == 2)) || { echo "package-lifecycle: run scripts/package.sh amd64 first (out/*_amd64.deb)" >&2; exit 2; }
bash scripts/firmware-package.sh >/dev/null
fw_deb=(out/brannoc-ncp-firmware_*_all.deb)

work=$root/build/lifecycle
rm -rf "$work"
mkdir -p "$work"
# The container's journal is kept for a look after the check.
trap '[ -z "$CT_PID" ] || ct journalctl -q -a -o short-precise >"$work/journal.txt" 2>&1 || true; ct_stop' EXIT

failed=0
check() {  # check TEXT COMMAND...: runs COMMAND, prints ok or FAILED
  local text=$1
  shift
  if "$@" >>"$work/checks.log" 2>&1; then
    echo "  ok      $text"
  else
    echo "  FAILED  $text"
    failed=1
  fi
}
say() { echo "== $*"; }
# What systemd says about the agent's unit.
prop() { ct systemctl show meshprobe.service -P "$1"; }
# Waits up to $1 seconds until the unit's ActiveState is $2.
wait_state() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    [ "$(prop ActiveState)" = "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
# wait_for SECONDS COMMAND...: until COMMAND succeeds (systemd and udev work
# in their own time).
wait_for() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    "${@:2}" && return 0
    sleep 0.1
  done
  return 1
}
# Runs of the agent so far: its start-up banner in the journal.
runs() { ct journalctl -q -a -o cat -u meshprobe.service | grep -c 'Brannoc Zigbee Adapter' || true; }
successes() { ct journalctl -q -a -o cat -u meshprobe.service | grep -c 'Zigbee adapter initialization successful' || true; }
# Starts the emulated chip with ARGS as a unit of its own; prints its pty.
emulator() {
  ct systemctl stop emu.service 2>/dev/null || true
  ct systemctl reset-failed emu.service 2>/dev/null || true
  ct rm -f /tmp/emu.pty
  # As the agent's user, who then owns the pseudo-terminal.
  ct systemd-run -q --unit=emu -p User=meshprobe /usr/bin/meshprobe-emu --path-file /tmp/emu.pty "$@"
  local i
  for i in $(seq 100); do ct test -s /tmp/emu.pty && break; sleep 0.1; done
  ct cat /tmp/emu.pty
}
# The unit's device: a drop-in with the emulator's pty, which is a
# pseudo-terminal (class pts), not one of the serial classes the unit allows.
use_device() {
  ct mkdir -p /etc/systemd/system/meshprobe.service.d
  printf '[Service]\nEnvironment=MESHPROBE_DEVICE=%s\nDeviceAllow=char-pts rw\n' "$1" |
    ct tee /etc/systemd/system/meshprobe.service.d/emulator.conf >/dev/null
  ct systemctl daemon-reload
}
# The adapter's device comes and goes: uevents for this machine's ttyS0.
unplug() {
  ct udevadm trigger --action=remove /sys/class/tty/ttyS0
  wait_for 20 device_is inactive
}
plug() {
  ct udevadm trigger --action=add /sys/class/tty/ttyS0
  wait_for 20 device_is active
}
target_is() { [ "$(ct systemctl is-active meshprobe-adapter.target)" = "$1" ]; }
device_is() { [ "$(ct systemctl is-active dev-ttyS0.device)" = "$1" ]; }
result_is() { [ "$(prop Result)" = "$1" ]; }
# ended_ok N: the Nth successful run has ended and the unit is inactive.
ended_ok() { [ "$(successes)" = "$1" ] && [ "$(prop ActiveState)" = inactive ]; }

ct_boot "$work/ct"
# put FILE DIR: copies FILE into the container's DIR (its mounts are its own).
put() { ct mkdir -p "$2"; ct sh -c "cat >'$2/$(basename "$1")'" <"$1"; }
for f in "${debs[@]}" "${fw_deb[@]}"; do put "$f" /tmp/debs; done
if [ -n "$old_dir" ]; then
  for f in "$old_dir"/meshprobe_*_amd64.deb "$old_dir"/meshprobe-tools_*_amd64.deb; do put "$f" /tmp/old; done
fi
# In the container's shell, so that its globs name its files.
apt_install() { ct sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $*"; }

if [ -n "$old_dir" ]; then
  say "install of the earlier packages ($(ls "$old_dir"/meshprobe_*_amd64.deb | xargs -n1 basename))"
  apt_install '/tmp/old/*.deb' >"$work/install-old.log" 2>&1
  echo "  is-enabled: $(ct systemctl is-enabled meshprobe.service || true); links: $(ct find /etc/systemd/system -name 'meshprobe*' -type l | tr '\n' ' ')"
fi

say "install: $(basename "${debs[0]}"), $(basename "${debs[1]}"), $(basename "${fw_deb[0]}")"
start=$SECONDS
apt_install '/tmp/debs/*.deb' >"$work/install.log" 2>&1
echo "  apt-get install: $((SECONDS - start)) s"
check "meshprobe.service is enabled" test "$(ct systemctl is-enabled meshprobe.service)" = enabled
check "enabled into meshprobe-adapter.target" ct test -L /etc/systemd/system/meshprobe-adapter.target.wants/meshprobe.service
check "not wanted by multi-user.target" ct test ! -e /etc/systemd/system/multi-user.target.wants/meshprobe.service
check "not started by the installation" test "$(runs)" = 0
check "udev rule installed" ct test -f /lib/udev/rules.d/60-meshprobe.rules
check "systemd-analyze verify prints nothing" test -z "$(ct systemd-analyze verify meshprobe.service meshprobe-adapter.target 2>&1)"
echo "  systemd-analyze security: $(ct systemd-analyze security meshprobe.service --no-pager | tail -1 | sed 's/^→ //')"
check "firmware files in place" ct test -s /var/lib/brannoc/meshprobe/firmware/gecko_ncp.gbl

say "the adapter appears (the package's rule, with KERNEL==\"ttyS0\" for \"ttyUSB0\")"
pty=$(emulator --fw-version 1.2.3)
use_device "$pty"
ct sh -c 'sed "s/KERNEL==\"ttyUSB0\"/KERNEL==\"ttyS0\"/" /lib/udev/rules.d/60-meshprobe.rules >/etc/udev/rules.d/60-meshprobe.rules'
ct udevadm control --reload
unplug
plug
check "the device started meshprobe-adapter.target" wait_for 20 target_is active
check "the device started a run that acquired the adapter (exit 0)" wait_for 30 ended_ok 1
check "one run" test "$(runs)" = 1 -a "$(prop ExecMainStatus)" = 0
check "systemd shows the run's last stage" test "$(prop StatusText)" = "Zigbee adapter acquired"
unplug
check "the target stopped with the device" wait_for 20 target_is inactive
# A new chip, on a new pseudo-terminal, for each run.
use_device "$(emulator --fw-version 1.2.3)"
plug
check "plugged in again: a second run, exit 0" wait_for 30 ended_ok 2
ct systemctl disable -q meshprobe.service
unplug
plug
wait_for 20 target_is active || true
sleep 3
check "disabled: the device starts no run" test "$(runs)" = 2
ct systemctl enable -q meshprobe.service
ct journalctl -q -a -o cat -u meshprobe.service >"$work/journal-plug.txt"

say "start limit: 5 starts in an hour (a missing device, RestartSec=1s for the check)"
ct mkdir -p /etc/systemd/system/meshprobe.service.d
printf '[Service]\nEnvironment=MESHPROBE_DEVICE=/dev/ttyUSB9\nRestartSec=1s\n' |
  ct tee /etc/systemd/system/meshprobe.service.d/zz-missing.conf >/dev/null
ct systemctl daemon-reload
ct systemctl reset-failed meshprobe.service  # the count starts here
# "Start request repeated too quickly" in the journal: refused starts.
refusals() { ct journalctl -q -o cat -u meshprobe.service | grep -c 'Start request repeated too quickly' || true; }
limited() { [ "$(refusals)" = 1 ] && [ "$(prop ActiveState)" = failed ]; }
runs_before=$(runs)
ct systemctl start meshprobe.service || true
check "5 failed runs, then the restart is refused (start limit)" wait_for 60 limited
echo "  runs: $(($(runs) - runs_before)); journal: \"$(ct journalctl -q -o cat -u meshprobe.service | grep 'Start request repeated' | tail -1)\""
runs_before=$(runs)
ct systemctl start meshprobe.service >"$work/start-refused.txt" 2>&1 && refused=0 || refused=1
echo "  systemctl start past the limit: status $refused, \"$(head -1 "$work/start-refused.txt")\""
check "a start by hand past the limit is refused (no run)" test "$refused" = 1 -a "$(refusals)" = 2 -a "$(runs)" = "$runs_before"
ct rm /etc/systemd/system/meshprobe.service.d/zz-missing.conf
use_device "$(emulator --fw-version 1.2.3)"
ct systemctl reset-failed meshprobe.service
before=$(successes)
ct systemctl start meshprobe.service
check "after systemctl reset-failed a start by hand runs (exit 0)" wait_for 30 ended_ok $((before + 1))

say "upgrade during a run (chip with another firmware: bootloader job, 90 s wait)"
pty=$(emulator --fw-version 1.1.0)
use_device "$pty"
ct systemctl start meshprobe.service
sleep 3
pid=$(prop MainPID)
start=$SECONDS
ct sh -c 'DEBIAN_FRONTEND=noninteractive dpkg -i /tmp/debs/meshprobe_*.deb' >"$work/upgrade.log" 2>&1
echo "  dpkg -i (same version again, an upgrade to dpkg): $((SECONDS - start)) s"
check "the run goes on through the upgrade (same PID)" test "$(prop ActiveState)" = active -a "$(prop MainPID)" = "$pid"
check "still enabled into meshprobe-adapter.target" ct test -L /etc/systemd/system/meshprobe-adapter.target.wants/meshprobe.service

say "removal during the run"
start=$SECONDS
ct env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q meshprobe >"$work/remove.log" 2>&1
echo "  apt-get remove: $((SECONDS - start)) s"
check "the run was stopped" test "$(prop ActiveState)" != active -a "$(prop ActiveState)" != activating
echo "  journal: $(ct journalctl -q -o cat -u meshprobe.service | grep -E 'Stopping|Stopped|Deactivated' | tail -2 | tr '\n' ' ')"
check "no restart pending" wait_state 35 inactive
check "the firmware package went with it (it depends on meshprobe)" test -z "$(ct dpkg-query -W -f='${Status}' brannoc-ncp-firmware 2>/dev/null | grep ' installed')"
check "configuration kept" ct test -f /etc/default/meshprobe

say "purge"
ct dpkg -P meshprobe meshprobe-tools brannoc-ncp-firmware >"$work/purge.log" 2>&1
left=$(ct sh -c 'ls -d /lib/systemd/system/meshprobe* /etc/default/meshprobe /lib/udev/rules.d/60-meshprobe.rules \
  /etc/systemd/system/*/meshprobe* /var/lib/systemd/deb-systemd-helper-enabled/*meshprobe* \
  /var/lib/systemd/deb-systemd-helper-enabled/*/meshprobe* /usr/bin/meshprobe* /var/lib/brannoc 2>/dev/null' || true)
echo "  left: $(echo "${left:-nothing}" | tr '\n' ' ') (drop-ins of this check: /etc/systemd/system/meshprobe.service.d)"
check "nothing of the packages left but this check's drop-ins" test -z "$(echo "$left" | grep -v '^/etc/systemd/system/meshprobe.service.d$')"
check "the system user stays" ct getent passwd meshprobe

echo
echo "package-lifecycle: logs in $work"
exit $failed
