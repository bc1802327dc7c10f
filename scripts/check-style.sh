#!/usr/bin/env bash
# The habit checks, run by scripts/test.sh (and so by CI):
#   1. clang-format (the repo's .clang-format): every C++ file of the tree
#      must be formatted; any difference is printed and fails the check.
#      Beside it: no co_await inside the condition of an if, while, for or
#      switch, nor inside a test macro (g++ 12 miscompiles such a coroutine:
#      it never runs; src/loop/task.h).
#   2. clang-tidy (the repo's .clang-tidy): every translation unit of src/
#      and tools/, with the compile database of the "clang" preset (only
#      configured, not built); any finding fails the check. Units unchanged
#      since a clean check are skipped (scripts/tidy.py explains the cache).
#
#   scripts/check-style.sh            both checks (exit 1 on a difference or finding)
#   scripts/check-style.sh --fix      reformat the files in place, then both checks
#   scripts/check-style.sh --format   only clang-format (a second or two)
#   scripts/check-style.sh --tidy     only clang-tidy (about 11 CPU minutes on a new
#                                     machine; seconds for a change once the cache is filled)
#   scripts/check-style.sh --record   only clang-tidy, then record the clean units'
#                                     keys in scripts/tidy-clean.txt (commit it), so that
#                                     a fresh clone checks only what changed since
# MP_TIDY_JOBS sets how many clang-tidy processes run at once (default: one per core);
# MP_TIDY_NO_CACHE=1 neither reads nor fills the cache of clean units.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0 format=1 tidy=1 record=()
case "${1:-}" in
  "") ;;
  --fix) fix=1 ;;
  --format) tidy=0 ;;
  --tidy) format=0 ;;
  --record) format=0 record=(--record) ;;
  *) echo "usage: $0 [--fix | --format | --tidy | --record]" >&2; exit 2 ;;
esac
bash scripts/setup.sh style

start=$SECONDS
format_rc=0
tidy_rc=0
if ((format)); then
  # Tracked files and new ones not ignored, so a file not yet added is checked too.
  mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.h' '*.hpp' '*.cc')
  existing=()
  for f in "${files[@]}"; do [ -f "$f" ] && existing+=("$f"); done
  ((fix)) && clang-format-14 -i "${existing[@]}"
  clang-format-14 --dry-run --Werror "${existing[@]}" || format_rc=$?
  if ! /usr/bin/python3 scripts/check-awaits.py "${existing[@]}"; then
    echo "check-style: the lines above co_await inside a condition; await into a variable first (src/loop/task.h)"
    format_rc=1
  fi
  if ((format_rc)); then
    echo "check-style: clang-format: the files above differ from .clang-format (scripts/check-style.sh --fix mends them)"
  else
    echo "check-style: clang-format: ${#existing[@]} files formatted ($((SECONDS - start)) s)"
  fi
fi
if ((tidy)); then
  cmake --preset clang >/dev/null
  cache=()
  [ "${MP_TIDY_NO_CACHE:-}" != 1 ] || cache=(--no-cache)
  /usr/bin/python3 scripts/tidy.py --build-dir build/clang --jobs "${MP_TIDY_JOBS:-$(nproc)}" "${cache[@]}" "${record[@]}" || tidy_rc=$?
fi

((format_rc == 0 && tidy_rc == 0)) || { echo "check-style: FAILED"; exit 1; }
echo "check-style: passed ($((SECONDS - start)) s)"
