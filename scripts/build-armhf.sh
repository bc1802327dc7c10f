#!/usr/bin/env bash
# Cross-builds meshprobe for the hub (32-bit ARM, armhf) and runs the unit and
# component tests under qemu-user. Run as root on Debian 12 (it installs the
# cross compiler, the armhf libraries and qemu with scripts/setup.sh arm, and
# registers qemu with the kernel's binfmt_misc).
#
#   scripts/build-armhf.sh [extra ctest arguments]
#
# Build directory: build/armhf (preset "armhf"). The end-to-end tests need
# namespaces and the native binary; they run only in the native build.
# Like the armhf package (debian/rules), the build uses 64-bit file offsets
# and time (_FILE_OFFSET_BITS=64, _TIME_BITS=64: CMakeLists.txt sets them for
# every build), so both are the same program; the script checks that the
# agent imports the 64-bit C library functions.
set -euo pipefail
cd "$(dirname "$0")/.."

t0=$SECONDS
timings=()
phase_start=$SECONDS
phase_end() {
  timings+=("$(printf '%-10s %4ds' "$1" $((SECONDS - phase_start)))")
  phase_start=$SECONDS
}

bash scripts/setup.sh arm
phase_end setup

# armhf programs must run here without an explicit qemu in front: the
# component tests fork and exec build/armhf/meshprobe-emu, and every death
# test re-executes its own (armhf) test program. The kernel's binfmt_misc
# hands such programs to qemu (qemu-user-static registers "qemu-arm"). CTest
# itself starts the test programs through CMAKE_CROSSCOMPILING_EMULATOR.
arm_runs() { /lib/ld-linux-armhf.so.3 --version >/dev/null 2>&1; }
ensure_binfmt() {
  arm_runs && return 0
  [ "$(id -u)" -eq 0 ] || return 1
  local dir=/proc/sys/fs/binfmt_misc
  [ -e $dir/register ] || mount -t binfmt_misc binfmt_misc $dir 2>/dev/null || return 1
  if [ -e $dir/qemu-arm ]; then
    echo 1 >$dir/qemu-arm 2>/dev/null || true
  else
    update-binfmts --enable qemu-arm >/dev/null 2>&1 || true
    arm_runs || [ -e $dir/qemu-arm ] || cat /usr/lib/binfmt.d/qemu-arm.conf >$dir/register 2>/dev/null || true
  fi
  arm_runs
}
if ! ensure_binfmt; then
  echo "build-armhf: cannot run armhf programs through binfmt_misc (run as root; the kernel needs" >&2
  echo "  binfmt_misc and qemu-user-static's qemu-arm entry). Without it the component tests" >&2
  echo "  cannot start meshprobe-emu and the death tests cannot re-run their test program." >&2
  exit 1
fi
phase_end binfmt

cmake --preset armhf
phase_end configure
cmake --build --preset armhf
phase_end build

# The agent must import the 64-bit functions (stat64 family, __*_time64)
# and none of their 32-bit counterparts.
bad=$(arm-linux-gnueabihf-nm -D --undefined-only build/armhf/meshprobe |
  awk '{print $2}' | sed 's/@.*//' |
  grep -xE 'open|openat|stat|fstat|lstat|fstatat|lseek|ftruncate|time|clock_gettime|clock_nanosleep|nanosleep|gettimeofday|localtime_r|gmtime_r|mktime|ppoll|pselect|select|futimens|utimensat|pthread_cond_timedwait|pthread_cond_clockwait|pthread_mutex_timedlock|sem_timedwait|ioctl|setsockopt|getsockopt|recvmsg|sendmsg|timerfd_settime|timerfd_gettime|fcntl' || true)
if [ -n "$bad" ]; then
  echo "build-armhf: the agent imports 32-bit file or time functions: $(echo $bad)" >&2
  exit 1
fi
echo "build-armhf: the agent imports only the 64-bit file and time functions"
phase_end check

status=0
ctest --preset armhf -L 'unit|component' -j2 "$@" || status=$?
phase_end tests

echo "build-armhf: timings"
printf '  %s\n' "${timings[@]}"
printf '  %-10s %4ds\n' total $((SECONDS - t0))
exit $status
