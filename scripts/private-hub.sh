# Sourced, not run: the pieces of a private hub that the demo, the
# end-to-end tests and the start-up benchmark set up inside their own
# network and mount namespaces (entered with unshare --net --mount).

# The start of a benchmark script: re-runs SCRIPT ARGS... (hub_enter "$0"
# "$@") in private network and mount namespaces, once the bench tools are
# installed; inside them it returns, with loopback up, a working directory
# $work (removed, and the script's background jobs ended, at exit) and the
# empty firmware directory $fw (hub_private_firmware_dir).
hub_enter() {
  if [ -z "${MP_IN_NS:-}" ]; then
    bash "$(dirname "${BASH_SOURCE[0]}")/setup.sh" bench >/dev/null
    MP_IN_NS=1 exec unshare --net --mount --propagation private bash "$@"
  fi
  work="$(mktemp -d)"
  trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
  fw="$(hub_private_firmware_dir)"
}

# Loopback up and an empty firmware directory at the built-in path, on a
# tmpfs mount over /var/lib that only this namespace sees. Prints the
# directory.
hub_private_firmware_dir() {
  ip link set lo up
  mount -t tmpfs tmpfs /var/lib
  local fw=/var/lib/brannoc/meshprobe/firmware
  mkdir -p "$fw"
  echo "$fw"
}

# mosquitto on the built-in address 127.0.0.1:1883, in the background,
# logging to WORKDIR/mosquitto.log; returns once it accepts connections.
# Further configuration lines may follow WORKDIR.
hub_start_broker() {
  local work="$1"
  shift
  printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n' >"$work/mosquitto.conf"
  (($# == 0)) || printf '%s\n' "$@" >>"$work/mosquitto.conf"
  mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && return 0; sleep 0.05; done
  echo "mosquitto did not come up" >&2
  return 1
}

# Waits (at most 5 s) until FILE exists and is not empty.
hub_wait_file() {
  for _ in $(seq 100); do [ -s "$1" ] && return 0; sleep 0.05; done
  return 1
}
