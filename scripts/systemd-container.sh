# Sourced, not run: a throw-away Debian system with systemd as PID 1, for
# checking the packages the way a hub runs them (scripts/package-lifecycle.sh).
#
#   ct_boot DIR [SEED [SYSNAME]]
#                   boot it (state in DIR, which must be empty or absent);
#                   SEED, a tar file from ct_save, is the changes of an
#                   earlier container, so that this boot is that system's
#                   next boot (its packages installed, its units enabled);
#                   SYSNAME turns on udev's coldplug at boot
#                   (systemd-udev-trigger.service) for that one device
#   ct CMD ARGS     run a command in it (as root, in its namespaces and root)
#   ct_save FILE    write its changes to the root so far (a tar file) to FILE
#   ct_stop         end it: every process in it, and its mounts with them
#
# Its root is a copy-on-write view of this machine's root (an overlay whose
# changes live on a tmpfs), so installing packages in it changes nothing
# here. It has private PID, mount, cgroup, network (loopback only), UTS and
# IPC namespaces, a /dev of its own (a few device nodes bound from this
# machine's, a new devpts instance) and a private /tmp. Run as root on
# Debian 12 with the packages systemd and udev installed (scripts/setup.sh
# systemd). systemd-udevd runs in it and sees this machine's devices, but no
# coldplug runs (unless SYSNAME asks for it for one device): a device shows
# up there only when a test sends its uevent (udevadm trigger). Units that would change this machine (sysctl, binfmt,
# clock, module loading, gettys) or that only slow the boot are masked; so is
# policy-rc.d, which this build image uses to keep package installs from
# starting services and which a hub does not have.

CT_PID=
CT_DIR=

ct() { nsenter -t "$CT_PID" -m -u -i -n -p -C -r -w "$@"; }

ct_boot() {
  CT_DIR=$1
  local seed=${2:-} coldplug=${3:-}
  mkdir -p "$CT_DIR"
  local inner=$CT_DIR/boot-inner.sh
  cat >"$inner" <<'EOF'
set -eu
dir=$1 seed=$2 coldplug=$3
mount -t tmpfs -o mode=755 tmpfs "$dir/layer"
mkdir -p "$dir/layer/upper" "$dir/layer/work"
[ -z "$seed" ] || tar -C "$dir/layer/upper" --xattrs --xattrs-include='trusted.*' -xpf "$seed"
mount -t overlay overlay -o "lowerdir=/,upperdir=$dir/layer/upper,workdir=$dir/layer/work" "$dir/root"
r=$dir/root
: >"$r/etc/fstab"
echo hub >"$r/etc/hostname"
rm -f "$r/usr/sbin/policy-rc.d"
for u in systemd-sysctl.service systemd-binfmt.service binfmt-support.service systemd-modules-load.service \
         systemd-timesyncd.service systemd-udev-trigger.service systemd-remount-fs.service \
         systemd-random-seed.service systemd-pstore.service systemd-hwdb-update.service systemd-firstboot.service \
         ldconfig.service e2scrub_reap.service postgresql.service getty@tty1.service console-getty.service \
         serial-getty@ttyS0.service apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer \
         fstrim.timer man-db.timer; do
  ln -sf /dev/null "$r/etc/systemd/system/$u"
done
if [ -n "$coldplug" ]; then
  # The boot's coldplug, as on a hub, but for the one device only: the
  # others are this machine's.
  rm -f "$r/etc/systemd/system/systemd-udev-trigger.service"
  mkdir -p "$r/etc/systemd/system/systemd-udev-trigger.service.d"
  printf '[Service]\nExecStart=\nExecStart=-udevadm trigger --type=devices --action=add --subsystem-match=tty --sysname-match=%s\n' \
    "$coldplug" >"$r/etc/systemd/system/systemd-udev-trigger.service.d/one-device.conf"
fi
mount -t tmpfs -o mode=755 tmpfs "$r/dev"
for n in null zero full random urandom tty ttyS0; do
  [ -e "/dev/$n" ] || continue
  touch "$r/dev/$n"
  mount --bind "/dev/$n" "$r/dev/$n"
done
mkdir -p "$r/dev/pts" "$r/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts "$r/dev/pts"
ln -s pts/ptmx "$r/dev/ptmx"
mount -t tmpfs tmpfs "$r/tmp"
export container=other
exec chroot "$r" /lib/systemd/systemd --log-target=journal-or-kmsg
EOF
  mkdir -p "$CT_DIR/layer" "$CT_DIR/root"
  unshare --pid --mount --cgroup --net --uts --ipc --fork --propagation private \
    bash "$inner" "$CT_DIR" "$seed" "$coldplug" >"$CT_DIR/boot.log" 2>&1 &
  local unshare_pid=$! i
  for i in $(seq 100); do
    CT_PID=$(pgrep -P "$unshare_pid" || true)
    [ -n "$CT_PID" ] && [ "$(readlink "/proc/$CT_PID/exe" 2>/dev/null)" = /usr/lib/systemd/systemd ] && break
    [ -n "$CT_PID" ] && [ "$(readlink "/proc/$CT_PID/exe" 2>/dev/null)" = /lib/systemd/systemd ] && break
    sleep 0.1
  done
  echo "$CT_PID" >"$CT_DIR/pid"
  local state
  state=$(timeout 120 nsenter -t "$CT_PID" -m -u -i -n -p -C -r -w systemctl is-system-running --wait 2>&1 || true)
  case "$state" in
    running | degraded) echo "container: systemd $(ct systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p') is PID 1 ($state)" ;;
    *) echo "container: boot failed ($state); $CT_DIR/boot.log:" >&2; cat "$CT_DIR/boot.log" >&2; return 1 ;;
  esac
  ct systemctl start systemd-udevd.service
  # systemd looks at devices only if udev ran when it started: once more,
  # now that it runs (on a hub udev runs from the start of the boot).
  ct systemctl daemon-reexec
}

ct_save() {
  nsenter -t "$CT_PID" -m tar -C "$CT_DIR/layer/upper" --xattrs --xattrs-include='trusted.*' -cf - . >"$1"
}

ct_stop() {
  [ -n "$CT_PID" ] || return 0
  kill -KILL "$CT_PID" 2>/dev/null || true
  local i
  for i in $(seq 50); do kill -0 "$CT_PID" 2>/dev/null || break; sleep 0.1; done
  CT_PID=
}
