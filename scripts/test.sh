#!/usr/bin/env bash
# Installs what the project needs, builds it and runs the whole test suite:
# the habit checks (scripts/check-style.sh: clang-format on the whole tree
# first, a difference fails at once; clang-tidy on src/ and tools/ runs
# beside the plain suite, whose end-to-end tests mostly wait, and a finding
# fails the run after it), the plain build's tests (unit, component,
# end-to-end), then the unit and component tests under ASan+UBSan and under
# TSan (scripts/test-sanitizers.sh),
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
tidy_pid=
if ((style)); then
  mkdir -p build
  # Its own process group, so that an early exit ends clang-tidy with it; one
  # core, so that the tests beside it keep the other.
  MP_TIDY_JOBS=1 setsid bash scripts/check-style.sh --tidy >build/tidy.log 2>&1 &
  tidy_pid=$!
  trap '[ -z "$tidy_pid" ] || kill -- -"$tidy_pid" 2>/dev/null || true' EXIT
fi
suite=0
ctest --preset dev -j2 "$@" || suite=$?
if [ -n "$tidy_pid" ]; then
  tidy=0
  wait "$tidy_pid" || tidy=$?
  tidy_pid=
  cat build/tidy.log
  ((tidy == 0)) || { echo "test.sh: clang-tidy found something (above)"; exit 1; }
fi
((suite == 0)) || exit "$suite"
if [ "${MP_SKIP_SANITIZERS:-0}" != 1 ]; then
  bash scripts/test-sanitizers.sh
fi
if [ "${MP_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz.sh "${MP_FUZZ_SECONDS:-20}"
fi
