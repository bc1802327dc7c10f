#!/usr/bin/env bash
# Checks the amd64 packages the way a hub integrator meets them: under
# systemd as PID 1 (a throw-away container, scripts/systemd-container.sh):
# install, the agent's instance started by its device, unplug and replug
# (during the 90 s wait and during an upload), a device that never answers,
# the start limit, masking, upgrade and removal during an upload, purge, and
# coldplug at boot (a second boot with the packages installed). The sandbox
# is checked as installed: the security score, the device allow-list from
# inside the running instance, the loopback-only network.
#
# The adapter is meshprobe-emu (from the meshprobe-tools package) on a
# pseudo-terminal, bound over the container's /dev/ttyS0; the uevents of
# this machine's ttyS0 (udevadm trigger) stand for plugging and unplugging
# it, and the package's rule is copied with KERNEL=="ttyS0" for "ttyUSB0".
# So meshprobe@ttyS0.service runs exactly as installed ("meshprobe -d
# /dev/ttyS0", DeviceAllow=/dev/ttyS0): no drop-in changes its device or its
# sandbox; the only drop-in shortens RestartSec= for the start-limit check.
# The broker is the container's own mosquitto, the firmware the integrator's
# guide's package (scripts/firmware-package.sh). Run as root on Debian 12,
# after scripts/package.sh amd64 (it takes out/*_amd64.deb).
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
trap '[ -z "$CT_PID" ] || ct journalctl -q -a -o short-precise >>"$work/journal.txt" 2>&1 || true; ct_stop' EXIT

failed=0
passed=0
check() {  # check TEXT COMMAND...: runs COMMAND, prints ok or FAILED
  local text=$1
  shift
  echo "== check: $text" >>"$work/checks.log"
  if "$@" >>"$work/checks.log" 2>&1; then
    echo "  ok      $text"
    passed=$((passed + 1))
  else
    echo "  FAILED  $text"
    failed=$((failed + 1))
  fi
}
say() { echo "== $*"; }
unit=meshprobe@ttyS0.service
# What systemd says about the agent's instance.
prop() { ct systemctl show "$unit" -P "$1"; }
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
# The journal of this boot: from this time on (both boots of the check share
# the machine's boot id, and the journal is kept on disk).
since=@0
journal() { ct journalctl --since "$since" -q -a -o cat -u "$unit"; }
# Runs of the agent so far: its start-up banner in the journal.
runs() { journal | grep -c 'Brannoc Zigbee Adapter' || true; }
successes() { journal | grep -c 'Zigbee adapter initialization successful' || true; }
refusals() { journal | grep -c 'Start request repeated too quickly' || true; }
state_is() { [ "$(prop ActiveState)" = "$1" ]; }
substate_is() { [ "$(prop SubState)" = "$1" ]; }
# ended_ok N: the Nth successful run has ended and the instance is inactive.
ended_ok() { [ "$(successes)" = "$1" ] && state_is inactive; }
# plug_counted, then acquired: the adapter plugged in, and a successful run
# more than before it has ended.
plug_counted() {
  ok_before=$(successes)
  plug
}
acquired() { ended_ok $((ok_before + 1)); }
status_starts() { [[ "$(prop StatusText)" == "$1"* ]]; }
in_journal() { journal | grep -q -- "$1"; }
# The instance is not loaded: nothing left of it, start-limit count included.
unloaded() { [ -z "$(ct systemctl list-units --all --plain --no-legend "$unit")" ]; }
device_is() { [ "$(ct systemctl is-active dev-ttyS0.device)" = "$1" ]; }

# Starts the emulated chip with ARGS as a unit of its own and binds its
# pseudo-terminal over the container's /dev/ttyS0 (the ptys bound earlier
# first come off), so that the device node the instance opens is the chip.
emulator() {
  ct systemctl stop emu.service 2>/dev/null || true
  ct systemctl reset-failed emu.service 2>/dev/null || true
  ct rm -f /tmp/emu.pty
  # As the agent's user, who then owns the pseudo-terminal.
  ct systemd-run -q --unit=emu -p User=meshprobe /usr/bin/meshprobe-emu --path-file /tmp/emu.pty "$@"
  local i
  for i in $(seq 100); do ct test -s /tmp/emu.pty && break; sleep 0.1; done
  bind_over_ttyS0 "$(ct cat /tmp/emu.pty)"
}
# bind_over_ttyS0 NODE: NODE is what the container's /dev/ttyS0 opens, in
# place of this machine's ttyS0 (4:64, its console, never opened here).
bind_over_ttyS0() {
  ct sh -c 'for i in 1 2 3 4 5; do [ "$(stat -L -c %t:%T /dev/ttyS0)" = 4:40 ] || umount /dev/ttyS0; done
    mount --bind "$1" /dev/ttyS0' sh "$1"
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
# An unplug as the hub sees it: the chip's line goes first (the emulator
# ends, its pseudo-terminal closes), then the kernel's remove uevent.
pull() {
  ct systemctl stop emu.service 2>/dev/null || true
  unplug
}

# upgrade_during WHAT: the same package installed again (an upgrade to dpkg)
# while a run goes on. systemd has read the installed unit with an older
# time first, so the package's unit is newer to it, as after an upgrade
# that changes the unit (systemd wants a reload only for a newer file).
upgrade_during() {
  local main_pid start
  main_pid=$(prop MainPID)
  ct touch -d 2000-01-01 /lib/systemd/system/meshprobe@.service
  ct systemctl daemon-reload
  start=$SECONDS
  ct sh -c 'DEBIAN_FRONTEND=noninteractive dpkg -i /tmp/debs/meshprobe_*.deb' >"$work/upgrade-$1.log" 2>&1
  echo "  dpkg -i during the $1: $((SECONDS - start)) s"
  check "the run goes on through the upgrade (same PID)" test "$(prop ActiveState)" = active -a "$(prop MainPID)" = "$main_pid"
  check "the upgrade reloaded systemd (NeedDaemonReload=no)" test "$(prop NeedDaemonReload)" = no
}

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
  echo "  links: $(ct find /etc/systemd/system -name 'meshprobe*' | tr '\n' ' ')"
fi

say "install: $(basename "${debs[0]}"), $(basename "${debs[1]}"), $(basename "${fw_deb[0]}")"
start=$SECONDS
apt_install '/tmp/debs/*.deb' >"$work/install.log" 2>&1
echo "  apt-get install: $((SECONDS - start)) s"
check "not started by the installation" test "$(runs)" = 0 -a -z "$(ct systemctl list-units --all --plain --no-legend 'meshprobe*')"
check "no unit of earlier packages left enabled" test -z "$(ct find /etc/systemd/system -name 'meshprobe*')"
check "udev rule and template unit installed" ct test -f /lib/udev/rules.d/60-meshprobe.rules -a -f /lib/systemd/system/meshprobe@.service
check "systemd-analyze verify prints nothing" test -z "$(ct systemd-analyze verify "$unit" 2>&1)"
score=$(ct systemd-analyze security "$unit" --no-pager | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "  systemd-analyze security $unit: ${score:-none}"
check "security exposure at most 1.5 (is ${score:-none})" awk -v s="${score:-99}" 'BEGIN { exit !(s <= 1.5) }'
check "firmware files in place" ct test -s /var/lib/brannoc/meshprobe/firmware/gecko_ncp.gbl

say "the adapter appears (the package's rule, with KERNEL==\"ttyS0\" for \"ttyUSB0\")"
ct sh -c 'sed "s/KERNEL==\"ttyUSB0\"/KERNEL==\"ttyS0\"/" /lib/udev/rules.d/60-meshprobe.rules >/etc/udev/rules.d/60-meshprobe.rules'
ct udevadm control --reload
unplug
emulator --fw-version 1.2.3
plug_counted
check "the device started $unit, which acquired the adapter (exit 0)" wait_for 30 acquired
check "one run, on /dev/ttyS0" test "$(runs)" = 1 -a "$(prop ExecMainStatus)" = 0
check "systemd shows the run's last stage" test "$(prop StatusText)" = "Zigbee adapter acquired"
# char-rtc r: ProtectClock=yes adds it (reading the clock chip's time).
check "the instance may open its own device node only" test "$(prop DeviceAllow | grep -v '^char-rtc r$')" = "/dev/ttyS0 rw"

say "a serial device node of its own class: the device filter lets it through"
# Pseudo-terminals (the emulator's) are open to every unit with
# DevicePolicy=closed, so they cannot show that DeviceAllow= names the
# instance's device. A node of the serial class (4:65, a UART port this
# machine does not have) over /dev/ttyS0 can: the filter lets the instance's
# own node through, and the driver answers "no such device or address";
# a misspelt DeviceAllow= gives "operation not permitted".
pull
ct sh -c 'mknod -m 660 /dev/ttyS1 c 4 65 && chgrp dialout /dev/ttyS1'
bind_over_ttyS0 /dev/ttyS1
plug
fatal_says() { journal | grep FATA | tail -1 | tee -a "$work/checks.log" | grep -qi "$1"; }
check "the run's open reached the driver, not refused by the filter" wait_for 20 fatal_says 'no such device or address'
unplug

say "unplugged during the 90 s wait (a chip with another firmware: bootloader job), plugged in again"
pull
emulator --fw-version 1.1.0
plug
check "a run started and waits 90 s" wait_for 30 in_journal 'Will retry in 90 seconds'
pid=$(prop MainPID)
# A root shell moved into the instance's cgroups meets its device filter and
# its IP firewall: its own device opens, other terminals of the serial
# classes do not (refused by the filter, before any driver is asked); the
# broker on 127.0.0.1 is reached, while a connection to another local
# address (one given to the loopback here, refused at once from outside)
# is dropped. Under cgroup v1 (this machine's hybrid layout) the device
# filter is the devices controller's and the firewall the unified
# hierarchy's; under v2 both are the one cgroup.
cgp=$(prop ControlGroup)
in_unit() {
  ct bash -c "for d in /sys/fs/cgroup /sys/fs/cgroup/unified /sys/fs/cgroup/devices; do
      [ ! -e \$d$cgp/cgroup.procs ] || echo \$\$ >\$d$cgp/cgroup.procs || exit 9
    done; $1" 2>&1
}
refused() {
  local out
  out=$(in_unit "$1")
  echo "$out"
  [[ $out == *"Operation not permitted"* ]]
}
dropped() { in_unit "timeout 3 bash -c 'exec 3<>$1'"; [ $? = 124 ]; }
ct sh -c 'mknod -m 660 /dev/ttyUSB1 c 188 1; mknod -m 660 /dev/ttyACM1 c 166 1'
ct ip addr add 192.0.2.1/32 dev lo
check "inside the instance its device opens" test -z "$(in_unit 'exec 3<>/dev/ttyS0')"
check "inside the instance /dev/ttyS1 is refused" refused 'exec 3<>/dev/ttyS1'
check "inside the instance /dev/ttyUSB1 is refused" refused 'exec 3<>/dev/ttyUSB1'
check "inside the instance /dev/ttyACM1 is refused" refused 'exec 3<>/dev/ttyACM1'
check "inside the instance the broker is reached" test -z "$(in_unit 'exec 3<>/dev/tcp/127.0.0.1/1883')"
check "outside, 192.0.2.1:1883 refuses at once" sh -c "! timeout 3 nsenter -t $CT_PID -n bash -c 'exec 3<>/dev/tcp/192.0.2.1/1883'"
check "inside the instance 192.0.2.1:1883 is dropped" dropped /dev/tcp/192.0.2.1/1883
uid=$(ct id -u meshprobe)
closed() { [ "$(ct nsenter -t "$pid" -m -r setpriv --reuid="$uid" --regid="$uid" --clear-groups ls /dev/shm /run/lock 2>&1 | grep -c 'Permission denied')" = 2 ]; }
check "inside the instance /dev/shm and /run/lock cannot be listed" closed
upgrade_during wait
# The line goes first: the run ends with its fatal line and systemd plans a
# restart 30 s later, then the device's removal arrives.
ct systemctl stop emu.service
check "the chip gone: the run failed, a restart is pending" wait_for 20 substate_is auto-restart
check "its fatal line names the device" fatal_says /dev/ttyS0
runs_before=$(runs)
unplug
check "the device gone: the pending restart is dropped, the instance unloaded" wait_for 10 unloaded
sleep 3
check "no run against the missing device, nothing toward the start limit" test "$(runs)" = "$runs_before" -a "$(refusals)" = 0
emulator --fw-version 1.2.3
plug_counted
check "plugged in again: acquired at once (exit 0)" wait_for 30 acquired

say "unplugged during an upload, plugged in again"
pull
emulator --status 0x98 --update-version 1.2.3 --slow-ack-ms 100
plug
check "an upload started" wait_for 40 status_starts "Updating co-processor firmware"
runs_before=$(runs)
pull
check "the device gone during the upload: the instance ended and unloaded" wait_for 20 unloaded
echo "  journal: $(journal | grep -E 'FATA' | tail -1 | sed 's/\x1b\[[0-9;]*m//g')"
sleep 3
check "no run against the missing device" test "$(runs)" = "$runs_before" -a "$(refusals)" = 0
emulator --fw-version 1.2.3
plug_counted
check "plugged in again: acquired at once (exit 0)" wait_for 30 acquired

say "a device that never answers at the adapter's name (RestartSec=1s for the check), then the adapter"
ct mkdir -p /etc/systemd/system/meshprobe@.service.d
printf '[Service]\nRestartSec=1s\n' | ct tee /etc/systemd/system/meshprobe@.service.d/zz-restart.conf >/dev/null
ct systemctl daemon-reload
pull
emulator --silent
runs_before=$(runs)
limited() { [ "$(refusals)" = 1 ] && state_is failed; }
plug
check "5 failed runs, then the restart is refused (start limit)" wait_for 120 limited
echo "  runs: $(($(runs) - runs_before)); journal: \"$(journal | grep 'Start request repeated' | tail -1)\""
runs_before=$(runs)
ct systemctl start "$unit" >"$work/start-refused.txt" 2>&1 && refused=0 || refused=1
echo "  systemctl start past the limit: status $refused, \"$(head -1 "$work/start-refused.txt")\""
check "a start by hand past the limit is refused (no run)" test "$refused" = 1 -a "$(refusals)" = 2 -a "$(runs)" = "$runs_before"
# The integrator guide's way out while the device stays, run as written.
if ct systemctl reset-failed "$unit" && ct systemctl start "$unit"; then started=yes; else started=no; fi
ran_again() { [ "$started" = yes ] && [ "$(runs)" -gt "$runs_before" ]; }
check "the guide's reset-failed && start past the limit: accepted, a run again" wait_for 10 ran_again
pull
check "that device gone: the failed instance unloaded with its count" wait_for 10 unloaded
emulator --fw-version 1.2.3
plug_counted
check "the adapter at the same name: acquired without reset-failed (exit 0)" wait_for 30 acquired
# Only now: a daemon-reload would forget the start count as well.
ct rm /etc/systemd/system/meshprobe@.service.d/zz-restart.conf
ct systemctl daemon-reload

say "masked: the device starts no run"
ct systemctl mask -q "$unit"
pull
emulator --fw-version 1.2.3
runs_before=$(runs)
plug
sleep 3
check "masked: no run" test "$(runs)" = "$runs_before" -a "$(prop LoadState)" = masked
ct systemctl unmask -q "$unit"

say "the integrator's guide's rule: the adapter keyed on its USB serial number"
# The guide's block, run as it stands. This machine's ttyS0 has no USB serial
# number: a rule of the check gives it the one of the guide's example, as
# udev's usb_id does for a USB bridge, and then another one.
guide_block=$(awk '/^<!-- scripts\/package-lifecycle.sh runs the next block as it stands -->$/ { armed = 1; next }
  armed && !inblock && /^```/ { inblock = 1; next }
  inblock && /^```/ { exit }
  inblock { print }' docs/integrator.md)
serial=$(echo "$guide_block" | sed -n 's/.*ENV{ID_SERIAL}=="\([^"]*\)".*/\1/p')
echo "  the guide's block:"
echo "$guide_block" | sed 's/^/    /'
serial_is() { echo "KERNEL==\"ttyS0\", ENV{ID_SERIAL}=\"$1\"" | ct tee /etc/udev/rules.d/50-check-serial.rules >/dev/null; ct udevadm control --reload; }
pull
echo "$guide_block" | ct sh -e -s
serial_is "$serial"
emulator --fw-version 1.2.3
runs_before=$(runs)
plug_counted
check "the adapter's serial number started $unit, which acquired it (exit 0)" wait_for 30 acquired
check "one run, by the guide's rule (the package's rule is off)" test "$(runs)" = $((runs_before + 1))
pull
serial_is "${serial}0"
emulator --fw-version 1.2.3
runs_before=$(runs)
plug
sleep 3
check "a device with another serial number at ttyS0: no run" test "$(runs)" = "$runs_before" -a -z "$(ct systemctl list-units --state=active,activating --plain --no-legend 'meshprobe@*')"
pull
serial_is "$serial"

say "the guides' commands, as written (ttyS0 where a device must be there)"
# Their output is in guide-commands.txt. The adapter is there, acquired.
emulator --fw-version 1.2.3
plug_counted
wait_for 30 acquired || true
guide_cmd() {
  echo "\$ $1"
  local status=0
  ct sh -c "$1" 2>&1 || status=$?
  echo "(status $status)"
}
{
  guide_cmd "udevadm info -q property /sys/class/tty/ttyS0 | grep '^ID_SERIAL='"
  guide_cmd "systemctl status meshprobe@ttyS0 --no-pager"
  guide_cmd "journalctl -b -a -o cat -u 'meshprobe@*' | sed 's/\\x1b\\[[0-9;]*m//g' | tail -n 3"
  guide_cmd "journalctl -b -a -o cat -u 'meshprobe@*' | tr '\\r' '\\n' | grep -c 'Sending frame'"
  guide_cmd "systemd-analyze security meshprobe@ttyUSB0.service --no-pager | tail -n 1"
  guide_cmd "systemd-analyze verify meshprobe@ttyUSB0.service"
  guide_cmd "systemctl show -P NeedDaemonReload meshprobe@ttyUSB0"
} >"$work/guide-commands.txt"
sed 's/^/    /' "$work/guide-commands.txt" | grep -v '^    [│├└ ]' | head -n 40 || true
check "udevadm info shows the adapter's serial number" grep -qx "ID_SERIAL=$serial" "$work/guide-commands.txt"
check "the journal shows the runs by the instance glob" grep -q 'Zigbee adapter initialization successful' "$work/guide-commands.txt"
check "systemd-analyze verify meshprobe@ttyUSB0.service prints nothing" \
  sh -c "grep -A1 -x '\\$ systemd-analyze verify meshprobe@ttyUSB0.service' '$work/guide-commands.txt' | tail -n 1 | grep -qx '(status 0)'"

say "upgrade and removal during an upload"
pull
emulator --status 0x98 --update-version 1.2.3 --slow-ack-ms 100 --image-out /tmp/received.gbl
plug
check "an upload started" wait_for 40 status_starts "Updating co-processor firmware"
upgrade_during upload
check "still uploading" status_starts "Updating co-processor firmware"
ct cp /var/lib/brannoc/meshprobe/firmware/gecko_ncp.gbl /tmp/shipped.gbl  # the removal takes it
start=$SECONDS
ct env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q meshprobe >"$work/remove.log" 2>&1
echo "  apt-get remove: $((SECONDS - start)) s; it said: \"$(grep 'meshprobe: ' "$work/remove.log" || true)\""
check "the removal said it waits for the update, with its bound" grep -q "meshprobe: $unit is updating the co-processor's firmware; its stop waits until the update has ended (at most 794 s" "$work/remove.log"
check "the stop was held until the update had ended" in_journal 'Honouring the stop request held during the firmware update'
check "the chip got the whole image" ct cmp -n "$(ct stat -c %s /tmp/shipped.gbl)" /tmp/shipped.gbl /tmp/received.gbl
stopped() { state_is inactive || state_is failed; }
check "the run was stopped, no restart pending" wait_for 10 stopped
check "the firmware package went with it (it depends on meshprobe)" test -z "$(ct dpkg-query -W -f='${Status}' brannoc-ncp-firmware 2>/dev/null | grep ' installed')"
check "configuration kept" ct test -f /etc/default/meshprobe
check "the unit is gone from systemd" test -z "$(ct systemctl list-unit-files --no-legend 'meshprobe@*')"

say "purge"
ct dpkg -P meshprobe meshprobe-tools brannoc-ncp-firmware >"$work/purge.log" 2>&1
left=$(ct sh -c 'ls -d /lib/systemd/system/meshprobe* /etc/default/meshprobe /lib/udev/rules.d/60-meshprobe.rules \
  /usr/lib/sysusers.d/meshprobe.conf /etc/systemd/system/meshprobe* /etc/systemd/system/*/meshprobe* \
  /var/lib/systemd/deb-systemd-helper-enabled/*meshprobe* /usr/bin/meshprobe* /var/lib/brannoc 2>/dev/null' || true)
echo "  left: $(echo "${left:-nothing}" | tr '\n' ' ') (this check's drop-in directory: /etc/systemd/system/meshprobe@.service.d)"
check "nothing of the packages left but this check's drop-in directory" test -z "$(echo "$left" | grep -v '^/etc/systemd/system/meshprobe@.service.d$')"
check "the system user stays" ct getent passwd meshprobe

say "coldplug at boot: the packages installed, the adapter there when the hub boots"
apt_install '/tmp/debs/*.deb' >"$work/install-boot.log" 2>&1
# The emulated chip starts with the boot and its pseudo-terminal is bound
# over /dev/ttyS0 before the agent's instance starts.
ct sh -c 'cat >/etc/systemd/system/emu-boot.service' <<'EOF'
[Unit]
Description=emulated Zigbee co-processor on /dev/ttyS0
Before=meshprobe@ttyS0.service
[Service]
User=meshprobe
ExecStartPre=+/bin/rm -f /tmp/emu.pty
ExecStart=/usr/bin/meshprobe-emu --path-file /tmp/emu.pty --fw-version 1.2.3
ExecStartPost=+/bin/sh -c 'while [ ! -s /tmp/emu.pty ]; do sleep 0.1; done; mount --bind "$(cat /tmp/emu.pty)" /dev/ttyS0'
[Install]
WantedBy=multi-user.target
EOF
ct systemctl enable -q emu-boot.service
ct_save "$work/boot-seed.tar"
ct journalctl -q -a -o short-precise >"$work/journal.txt" 2>&1 || true
ct_stop
since=@$(date +%s)
ct_boot "$work/ct2" "$work/boot-seed.tar" ttyS0
check "the boot's coldplug started $unit, which acquired the adapter (exit 0)" wait_for 60 ended_ok 1
check "one run in this boot" test "$(runs)" = 1
echo "  journal: $(journal | grep -E 'Brannoc|successful' | sed 's/\x1b\[[0-9;]*m//g' | cut -c1-80 | tr '\n' ' ')"

echo
echo "package-lifecycle: $passed passed, $failed failed; logs in $work"
((failed == 0))
