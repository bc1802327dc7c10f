#!/usr/bin/env bash
# Installs what the project needs, builds it and runs the whole test suite:
# the habit checks (scripts/check-style.sh: clang-format on the whole tree
# first, a difference fails at once; clang-tidy on src/ and tools/ runs
# beside the plain suite, whose end-to-end tests mostly wait, and a finding
# fails the run after it), the plain build's tests (unit, component,
# end-to-end), beside them the documented release build (`cmake --preset
# release && cmake --build --preset release`, so that no documented preset
# breaks unseen; a failure fails the run after the suite), then the unit and
# component tests under ASan+UBSan and under TSan (scripts/test-sanitizers.sh),
# then a short run of every fuzz target (scripts/fuzz.sh, MP_FUZZ_SECONDS
# seconds each, default 20). MP_SKIP_STYLE=1, MP_SKIP_SANITIZERS=1 and
# MP_SKIP_FUZZ=1 leave those parts out. Arguments go to the plain suite's ctest.
# End-to-end tests create private network and mount namespaces, so run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
style=0
[ "${MP_SKIP_STYLE:-0}" = 1 ] || style=1
((style == 0)) || bash scripts/check-style.sh --format
cmake --preset dev >/dev/null
cmake --build --preset dev
# Work beside the suite, each in its own process group (so that an early exit
# ends it with the script) and with its output in build/NAME.log, shown
# after the suite: clang-tidy on one core, so that the tests keep the other;
# the release build niced, so that it takes only what the waiting tests and
# clang-tidy leave.
mkdir -p build
beside_pids=()
beside_names=()
trap 'for p in "${beside_pids[@]}"; do kill -- -"$p" 2>/dev/null || true; done' EXIT
beside() {
  local name=$1
  shift
  setsid "$@" >"build/$name.log" 2>&1 &
  beside_pids+=($!)
  beside_names+=("$name")
}
((style == 0)) || beside tidy env MP_TIDY_JOBS=1 bash scripts/check-style.sh --tidy
beside release nice -n 10 bash -c \
  'start=$SECONDS; cmake --preset release >/dev/null && cmake --build --preset release && echo "release build: $((SECONDS - start)) s"'
suite=0
ctest --preset dev -j2 "$@" || suite=$?
beside_failed=()
for i in "${!beside_pids[@]}"; do
  rc=0
  wait "${beside_pids[$i]}" || rc=$?
  name=${beside_names[$i]}
  if [ "$name" = tidy ]; then
    cat build/tidy.log
  else
    tail -n 3 "build/$name.log"
  fi
  if ((rc != 0)); then
    [ "$name" = tidy ] || tail -n 60 "build/$name.log"
    beside_failed+=("$name")
  fi
done
beside_pids=()
if ((${#beside_failed[@]})); then
  echo "test.sh: failed beside the suite: ${beside_failed[*]} (above; whole logs in build/)"
  exit 1
fi
((suite == 0)) || exit "$suite"
if [ "${MP_SKIP_SANITIZERS:-0}" != 1 ]; then
  bash scripts/test-sanitizers.sh
fi
if [ "${MP_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz.sh "${MP_FUZZ_SECONDS:-20}"
fi
