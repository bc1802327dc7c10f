#!/usr/bin/env bash
# Installs what the project needs, builds it and runs the whole test suite.
# End-to-end tests create private network and mount namespaces, so run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev
ctest --preset dev -j2 "$@"
