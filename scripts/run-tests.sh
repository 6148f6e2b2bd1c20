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
# Windows check. Each tier's time is printed at the end (also after a
# failure). "nproc" counts the CPUs this process may use (taskset, a
# container's share): builds and ctest run that many jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# tier NAME COMMAND...: runs one tier and keeps its time for the summary:
# the wall clock, and the CPU time of its processes (user + system, from the
# kernel's count for this shell's ended children), which another load on the
# same CPUs changes less.
times=()
hz=$(getconf CLK_TCK)
cpu_ticks() {
  local f
  read -r -a f </proc/$$/stat
  echo $((f[15] + f[16]))
}
tier() {
  local name=$1 start=$SECONDS ticks
  ticks=$(cpu_ticks)
  shift
  "$@"
  times+=("$name: $((SECONDS - start)) s (CPU $((($(cpu_ticks) - ticks) / hz)) s)")
}
summary() {
  local status=$? t
  echo "==> time of each tier, $jobs CPUs:"
  for t in "${times[@]}"; do echo "   $t"; done
  [ "$status" = 0 ] || echo "   (stopped by a failure after these)"
}
trap summary EXIT
# Every preset compiles through ccache when it is installed (CMakeLists.txt).
# Paths are hashed relative to this checkout and without the working folder,
# so a clone at another path reuses what an earlier one compiled (its debug
# information may then name the earlier folder).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

build_preset() {
  echo "==> $1: configure and build ($(date +%T))"
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j"$jobs"
}
# The suites of a build side by side, as many as there are CPUs: each is a
# process of its own with its own GL context, and none assumes it runs alone
# (the scheduling tier runs them under load).
test_preset() {
  echo "==> $1: tests ($(date +%T))"
  ctest --preset "$1" -j"$jobs"
}

echo "==> sizes of the tracked files ($(date +%T))"
tier sizes bash scripts/check-file-sizes.sh
echo "==> format of the lines changed since the style was set ($(date +%T))"
tier format bash scripts/check-format.sh
# The photographs every suite reads, in .cache/media.
tier media bash scripts/fetch-media.sh
tier "default build" build_preset default
tier "default suites" test_preset default
tier scheduling bash scripts/test-scheduling.sh build/default
# The README's gallery, rendered again and compared byte for byte.
echo "==> gallery ($(date +%T))"
tier gallery bash docs/gallery/make.sh --check
tier zink bash scripts/test-zink.sh build/default
tier cpus bash scripts/test-cpus.sh build/default
if [ "${PINPRINT_SANITIZERS:-1}" != 0 ]; then
  tier "asan build" build_preset asan
  tier "asan suites" test_preset asan
  # This toolchain's ThreadSanitizer needs a fixed address-space layout on
  # kernels with high mmap randomisation.
  fixed_layout() { setarch "$(uname -m)" -R bash -c "$(declare -f build_preset test_preset); jobs=$jobs; $*"; }
  tier "tsan build" fixed_layout build_preset tsan
  tier "tsan suites" fixed_layout test_preset tsan
  tier "isa units" bash scripts/check-isa-units.sh build/asan build/tsan
fi
if [ "${PINPRINT_FUZZ:-1}" != 0 ]; then
  tier fuzz bash scripts/fuzz-smoke.sh
fi
tier windows bash scripts/test-windows.sh
echo "==> all test suites passed"
