#!/usr/bin/env bash
# Checks that no tracked file outside models/ and docs/ exceeds 1 MiB
# (scripts/check-file-sizes.sh), then builds and runs every test suite: the
# normal build, its GL, trace and end-to-end suites pinned to one CPU and
# with every CPU busy (scripts/test-scheduling.sh), its GL suites a second
# time on Mesa's zink
# (scripts/test-zink.sh), then the plugin on emulated CPUs without AVX-512
# (scripts/test-cpus.sh, qemu-user), then the same
# suites under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer (with the static check of their per-width kernel units,
# scripts/check-isa-units.sh), then a short run of the fuzzers
# (scripts/fuzz-smoke.sh). Then the Windows cross-build and its check under
# Wine (scripts/test-windows.sh).
# PINPRINT_SANITIZERS=0 skips the sanitizer builds; PINPRINT_CPUS=0 the
# emulated CPUs; PINPRINT_FUZZ=0 the fuzz smoke run; PINPRINT_WINDOWS=0 the
# Windows check.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Every preset compiles through ccache when it is installed (CMakeLists.txt).
# Paths are hashed relative to this checkout and without the working folder,
# so a clone at another path reuses what an earlier one compiled (its debug
# information may then name the earlier folder).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

run_preset() {
  local preset=$1
  echo "==> $preset: configure and build ($(date +%T))"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  echo "==> $preset: tests ($(date +%T))"
  ctest --preset "$preset" -j1
}

echo "==> sizes of the tracked files ($(date +%T))"
bash scripts/check-file-sizes.sh
echo "==> format of the lines changed since the style was set ($(date +%T))"
bash scripts/check-format.sh
# The photographs every suite reads, in .cache/media.
bash scripts/fetch-media.sh
run_preset default
bash scripts/test-scheduling.sh build/default
# The README's gallery, rendered again and compared byte for byte.
echo "==> gallery ($(date +%T))"
bash docs/gallery/make.sh --check
bash scripts/test-zink.sh build/default
bash scripts/test-cpus.sh build/default
if [ "${PINPRINT_SANITIZERS:-1}" != 0 ]; then
  run_preset asan
  # This toolchain's ThreadSanitizer needs a fixed address-space layout on
  # kernels with high mmap randomisation.
  setarch "$(uname -m)" -R bash -c "$(declare -f run_preset); jobs=$jobs; run_preset tsan"
  bash scripts/check-isa-units.sh build/asan build/tsan
fi
if [ "${PINPRINT_FUZZ:-1}" != 0 ]; then
  bash scripts/fuzz-smoke.sh
fi
bash scripts/test-windows.sh
echo "==> all test suites passed"
