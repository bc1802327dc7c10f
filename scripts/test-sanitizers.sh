#!/usr/bin/env bash
# Builds the project with clang-14's sanitizers and runs the unit and
# component tests under them:
#   asan  AddressSanitizer + LeakSanitizer + UndefinedBehaviorSanitizer
#   tsan  ThreadSanitizer
# The end-to-end tests (label e2e) run only in the plain build.
#
#   scripts/test-sanitizers.sh [asan|tsan ...]      (default: both)
#
# Every finding ends the process that made it (halt_on_error) with status 66,
# so the test fails; reports are also written to files, so that a finding in
# a child process (the emulator, the agent a test starts, a death test's
# child) cannot go unseen even where the test does not look at its status or
# output. Any report file fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
((${#presets[@]})) || presets=(asan tsan)

bash scripts/setup.sh fuzz  # clang-14 and its sanitizer runtimes

reports=$(mktemp -d "${TMPDIR:-/tmp}/meshprobe-sanitizers.XXXXXX")
trap 'rm -rf "$reports"' EXIT

failed=0
timings=()
for preset in "${presets[@]}"; do
  runner=()
  ctest_args=(--preset "$preset")  # unit and component tests, -j2, 300 s per test
  mkdir -p "$reports/$preset"
  case "$preset" in
    asan)
      export ASAN_OPTIONS="halt_on_error=1:exitcode=66:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/$preset/asan"
      export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=66:log_path=$reports/$preset/ubsan"
      ;;
    tsan)
      export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:log_path=$reports/$preset/tsan"
      # clang-14's TSan knows only the address layout of up to 28 bits of
      # mmap randomisation ("unexpected memory mapping" otherwise); on kernels
      # that use more, the tests run without address randomisation.
      rnd=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)
      if ((rnd > 28)); then
        if setarch "$(uname -m)" -R true 2>/dev/null; then
          runner=(setarch "$(uname -m)" -R)
        else
          echo "sanitizers: vm.mmap_rnd_bits is $rnd and setarch -R is refused; TSan may not start" >&2
        fi
      fi
      ;;
    *) echo "sanitizers: unknown preset $preset (asan or tsan)" >&2; exit 2 ;;
  esac

  start=$(date +%s)
  echo "sanitizers: $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j2
  built=$(date +%s)
  echo "sanitizers: $preset: unit and component tests"
  rc=0
  "${runner[@]}" ctest "${ctest_args[@]}" || rc=$?
  done_at=$(date +%s)
  unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS

  if compgen -G "$reports/$preset/*" >/dev/null; then
    echo "sanitizers: $preset: reports:"
    for f in "$reports/$preset"/*; do echo "---- $f"; cat "$f"; done
    if ((rc == 0)); then rc=1; fi
  fi
  ((rc == 0)) || failed=$((failed + 1))
  timings+=("$(printf '%-5s build %4ds  tests %4ds  %s' "$preset" $((built - start)) $((done_at - built)) \
    "$( ((rc == 0)) && echo clean || echo FAILED)")")
done

echo
printf 'sanitizers: %s\n' "${timings[@]}"
echo "sanitizers: $((${#presets[@]} - failed)) passed, $failed failed"
((failed == 0))
