#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-14, ASan+UBSan, the library
# instrumented for coverage) and runs every target for the given number of
# seconds (default 600), as many at once as the machine has cores, starting
# from the seeds in fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# MP_FUZZ_PRESET chooses the tree: "fuzz" (default; optimised, for long runs)
# or "asan" (Debug, the tree that also holds the sanitized tests, so a run of
# the whole suite builds the library once for both). MP_FUZZ_JOBS sets how
# many targets run at once (default: one per core).
# New inputs and crash artifacts go to a temporary directory, never into the
# repo; it is removed after a clean run and kept (its path printed) after a
# finding, or always with MP_FUZZ_KEEP=1. Prints per target the executions,
# executions per second and crashes (crash, leak, time-out or out-of-memory
# artifacts); exits 1 if any target found one. A finding is a real bug: fix
# it and copy the artifact to fuzz/corpus/<target>/crash-<target>-<what>.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-600}
shift || true
[[ $seconds =~ ^[0-9]+$ ]] && ((seconds > 0)) || { echo "usage: $0 [seconds-per-target] [target...]" >&2; exit 2; }

preset=${MP_FUZZ_PRESET:-fuzz}
case "$preset" in fuzz | asan) ;; *) echo "fuzz: MP_FUZZ_PRESET must be fuzz or asan" >&2; exit 2 ;; esac
jobs=${MP_FUZZ_JOBS:-$(nproc)}
[[ $jobs =~ ^[0-9]+$ ]] && ((jobs > 0)) || { echo "fuzz: MP_FUZZ_JOBS must be a positive number" >&2; exit 2; }

bash scripts/setup.sh fuzz
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target fuzz_targets -j2

if (($#)); then
  targets=("$@")
else
  targets=()
  for src in fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/meshprobe-fuzz.XXXXXX")
keep=${MP_FUZZ_KEEP:-0}
cleanup() { if [ "$keep" = 1 ]; then echo "fuzz: work directory kept: $work"; else rm -rf "$work"; fi; }
trap cleanup EXIT

# Leaks are findings too (libFuzzer's default); UBSan stops at the first
# finding (the targets are built without recovery) and shows its stack.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TMPDIR=$work  # what the targets make for themselves goes here too

for t in "${targets[@]}"; do
  [ -x "build/$preset/fuzz/$t" ] || { echo "fuzz: no target $t in build/$preset" >&2; exit 2; }
done

# One target: its output in $work/<target>/log, its exit status in .../rc.
run_one() {
  local t=$1
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$work/$t/artifacts/")
  [ -f "fuzz/$t.dict" ] && args+=(-dict="$root/fuzz/$t.dict")
  # New inputs go to the first directory (temporary); the seeds are only read.
  local dirs=("$work/$t/corpus")
  [ -d "fuzz/corpus/$t" ] && dirs+=("$root/fuzz/corpus/$t")
  local rc=0
  (cd "$work/$t" && "$root/build/$preset/fuzz/$t" "${args[@]}" "${dirs[@]}") >"$work/$t/log" 2>&1 || rc=$?
  echo "$rc" >"$work/$t/rc"
}

echo "fuzz: ${#targets[@]} targets for ${seconds}s each, $jobs at a time (build/$preset)"
running=0
for t in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  echo "fuzz: $t"
  run_one "$t" &
  running=$((running + 1))
done
wait || true

failed=0
summary=()
for t in "${targets[@]}"; do
  rc=$(cat "$work/$t/rc" 2>/dev/null || echo "?")
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$t/log" | tail -1)
  crashes=$(find "$work/$t/artifacts" -type f | wc -l)
  if [ "$rc" != 0 ] || ((crashes > 0)); then
    failed=$((failed + 1))
    keep=1
    echo "fuzz: $t FAILED (exit $rc); last lines of $work/$t/log:"
    tail -n 60 "$work/$t/log"
    find "$work/$t/artifacts" -type f -printf 'fuzz: artifact %p\n'
  fi
  summary+=("$(printf '%-16s %12s execs %9s exec/s %3d crashes' "$t" "${execs:-?}" "${rate:-?}" "$crashes")")
done

echo
echo "fuzz: ${seconds}s per target"
printf '  %s\n' "${summary[@]}"
echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed"
((failed == 0))
