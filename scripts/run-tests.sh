#!/usr/bin/env bash
# Builds and runs every test suite: the normal build, then the same suites
# under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer.
# Then the Windows cross-build and its check under Wine (scripts/test-windows.sh).
# PINPRINT_SANITIZERS=0 skips the sanitizer builds; PINPRINT_WINDOWS=0 skips
# the Windows check; PINPRINT_FUZZ=0 skips the fuzz smoke run (scripts/fuzz-smoke.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

run_preset() {
  local preset=$1
  echo "==> $preset: configure and build ($(date +%T))"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  echo "==> $preset: tests ($(date +%T))"
  ctest --preset "$preset" -j1
}

run_preset default
if [ "${PINPRINT_SANITIZERS:-1}" != 0 ]; then
  run_preset asan
  # This toolchain's ThreadSanitizer needs a fixed address-space layout on
  # kernels with high mmap randomisation.
  setarch "$(uname -m)" -R bash -c "$(declare -f run_preset); jobs=$jobs; run_preset tsan"
fi
if [ "${PINPRINT_FUZZ:-1}" != 0 ]; then
  bash scripts/fuzz-smoke.sh
fi
bash scripts/test-windows.sh
echo "==> all test suites passed"
