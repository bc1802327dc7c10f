#!/usr/bin/env bash
# Installs what the project needs, builds it and runs the whole test suite:
# the plain build's tests (unit, component, end-to-end), then the unit and
# component tests under ASan+UBSan and under TSan (scripts/test-sanitizers.sh),
# then a short run of every fuzz target (scripts/fuzz.sh, MP_FUZZ_SECONDS
# seconds each, default 20). MP_SKIP_SANITIZERS=1 and MP_SKIP_FUZZ=1 leave
# those parts out. Arguments go to the plain suite's ctest.
# End-to-end tests create private network and mount namespaces, so run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev
ctest --preset dev -j2 "$@"
if [ "${MP_SKIP_SANITIZERS:-0}" != 1 ]; then
  bash scripts/test-sanitizers.sh
fi
if [ "${MP_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz.sh "${MP_FUZZ_SECONDS:-20}"
fi
