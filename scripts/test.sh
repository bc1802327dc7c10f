#!/usr/bin/env bash
# Installs what the project needs, builds it and runs the whole test suite.
# The machine has two cores and most tests wait, so the builds and checks
# that keep a core busy run beside the tests that wait, niced below them,
# each with its output in build/NAME.log:
#   1. clang-format on the whole tree (scripts/check-style.sh --format); a
#      difference fails at once. The plain build (preset dev, g++).
#   2. The plain build's tests: labels unit, component and e2e (the e2e
#      test labelled slow waits minutes; CTest starts it first). Beside them:
#      clang-tidy on src/ and tools/ (scripts/check-style.sh --tidy, on one
#      core; it goes on beside the stages after this one), and the asan and
#      tsan trees.
#   3. The unit and component tests under ASan+UBSan and under TSan
#      (scripts/test-sanitizers.sh). Beside them the documented release
#      build (`cmake --preset release && cmake --build --preset release`, so
#      that no documented preset breaks unseen).
#   4. A short run of every fuzz target (scripts/fuzz.sh, MP_FUZZ_SECONDS
#      seconds each, default 20, one per core), built in the same asan tree.
# A finding of clang-tidy or a failed build beside fails the run once its
# stage is over. MP_SKIP_STYLE=1, MP_SKIP_SANITIZERS=1 and MP_SKIP_FUZZ=1
# leave those parts out. Arguments go to the plain suite's ctest. Each
# stage's time is printed at the end. End-to-end tests create private network
# and mount namespaces, so run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
style=1 sanitizers=1 fuzz=1
[ "${MP_SKIP_STYLE:-0}" != 1 ] || style=0
[ "${MP_SKIP_SANITIZERS:-0}" != 1 ] || sanitizers=0
[ "${MP_SKIP_FUZZ:-0}" != 1 ] || fuzz=0

started=$SECONDS
stage_start=$SECONDS
stages=()
stage_done() {
  stages+=("$(printf '%-34s %5d s' "$1" $((SECONDS - stage_start)))")
  stage_start=$SECONDS
}
show_stages() { printf 'test.sh: %s\n' "${stages[@]}" "$(printf '%-34s %5d s' total $((SECONDS - started)))"; }

# Every package at once, before anything runs beside anything else (two apt
# runs at the same time would fight over the dpkg lock).
groups=()
((style == 0)) || groups+=(style)
((sanitizers == 0 && fuzz == 0)) || groups+=(fuzz)
bash scripts/setup.sh "${groups[@]}"
stage_done "setup"

((style == 0)) || bash scripts/check-style.sh --format
cmake --preset dev >/dev/null
cmake --build --preset dev
stage_done "format check and plain build"

# Work beside the tests, each in its own process group (so that an early
# exit ends it with the script).
mkdir -p build
declare -A beside_pid=()
trap 'for p in "${beside_pid[@]}"; do kill -- -"$p" 2>/dev/null || true; done' EXIT
beside() {
  local name=$1
  shift
  setsid nice -n 10 "$@" >"build/$name.log" 2>&1 &
  beside_pid[$name]=$!
}
# Builds the given presets one after the other.
# shellcheck disable=SC2016  # expanded by the inner shell
build_trees=(bash -c '
  set -e
  for preset in "$@"; do
    start=$SECONDS
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j2
    echo "build $preset: $((SECONDS - start)) s"
  done' build-trees)
# Waits for the work beside named NAME and shows its end; a failure ends the
# run here.
collect() {
  local name=$1 rc=0
  wait "${beside_pid[$name]}" || rc=$?
  unset "beside_pid[$name]"
  if [ "$name" = tidy ]; then
    cat build/tidy.log
  else
    grep '^build .*: [0-9]* s$' "build/$name.log" || true
  fi
  if ((rc != 0)); then
    [ "$name" = tidy ] || tail -n 60 "build/$name.log"
    echo "test.sh: failed beside the tests: $name (above; the whole log in build/$name.log)"
    exit 1
  fi
}

# A machine that runs this once (CI) starts with an empty clang-tidy cache:
# keying its units would only cost time.
((style == 0)) || beside tidy env MP_TIDY_JOBS=1 MP_TIDY_NO_CACHE="${CI:+1}" bash scripts/check-style.sh --tidy
# The sanitized tests need the asan and tsan trees, the fuzz targets the asan tree.
trees=()
if ((sanitizers)); then
  trees=(asan tsan)
elif ((fuzz)); then
  trees=(asan)
fi
((${#trees[@]} == 0)) || beside sanitized-trees "${build_trees[@]}" "${trees[@]}"

suite=0
ctest --preset dev -j2 "$@" || suite=$?
((suite == 0)) || exit "$suite"
stage_done "plain suite"
((${#trees[@]} == 0)) || collect sanitized-trees
stage_done "sanitized trees, after the suite"

beside release "${build_trees[@]}" release
if ((sanitizers)); then
  bash scripts/test-sanitizers.sh
  stage_done "sanitized tests"
fi
collect release
stage_done "release build, after them"
if ((fuzz)); then
  MP_FUZZ_PRESET=asan bash scripts/fuzz.sh "${MP_FUZZ_SECONDS:-20}"
  stage_done "fuzz targets"
fi
((style == 0)) || collect tidy
stage_done "clang-tidy, after the rest"
show_stages
