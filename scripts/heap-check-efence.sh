#!/usr/bin/env bash
# The test suites under Electric Fence: every heap block on pages of its own
# with an inaccessible page after it, every freed block's pages made
# inaccessible and never used again. A write after free (or past the end of a
# block, beyond its 16-byte rounding) by any code of the process — ours, the
# test's, the GL driver's, none of it instrumented — faults at the instruction
# that does it, and the crash report (tests/support/test_main.cpp) names the
# test and shows the writer's stack. glibc's own checks see such a write only
# at a later call of the allocator, and only where the heap's layout puts the
# block; AddressSanitizer sees only instrumented code. Child processes (fxhost,
# ffmpeg) run under it too.
#
# Slow (the GL suite some minutes, the end-to-end suite without the census a
# quarter of an hour, the census as long again) and not part of the test
# command: a check to run when a heap corruption is suspected.
#   bash scripts/heap-check-efence.sh [--cpus A,B] [SUITE[=GTEST_FILTER] ...]
# SUITE: a suite of build/default/tests (default: pinprint_gl_tests and
# pinprint_e2e_tests). Needs the electric-fence package and
# vm.max_map_count of at least 10 000 000 (each block takes two mappings).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

cpus=""
suites=()
while [ $# -gt 0 ]; do
  case $1 in
    --cpus) cpus=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) suites+=("$1"); shift ;;
  esac
done
[ ${#suites[@]} -gt 0 ] || suites=(pinprint_gl_tests pinprint_e2e_tests)

efence=/usr/lib/libefence.so.0
if [ ! -e "$efence" ]; then
  echo "heap-check-efence: Electric Fence is not installed (apt-get install electric-fence)" >&2
  exit 2
fi
maps_needed=10000000
maps=$(cat /proc/sys/vm/max_map_count)
if [ "$maps" -lt "$maps_needed" ]; then
  echo "heap-check-efence: vm.max_map_count is $maps; raise it first: sysctl -w vm.max_map_count=$maps_needed" >&2
  exit 2
fi

cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)"
shim=$root/build/default/efence/libefence-memalign.so
mkdir -p "$(dirname "$shim")"
cc -O2 -shared -fPIC -Wall -Wextra -Werror scripts/efence-memalign.c -o "$shim"

# Tests whose figures are times of real-time rendering: under Electric Fence
# the analysis is too slow for them, which says nothing of the heap.
slow="PinprintViaFxhost.TheReadmesFirstCommandWorksAsWrittenInAFreshClone"

fenced() {
  local pin=()
  [ -z "$cpus" ] || pin=(taskset -c "$cpus")
  env EF_PROTECT_FREE=1 EF_ALIGNMENT=16 EF_ALLOW_MALLOC_0=1 EF_DISABLE_BANNER=1 \
    LD_PRELOAD="$shim:$efence" "${pin[@]}" "$@"
}

# The check is on: a write after free faults at the write itself.
probe_out=$(fenced build/default/tests/crash/crash_probe --gtest_brief=1 \
  --gtest_filter=CrashProbe.WriteAfterFree 2>&1) || true
if ! grep -q "crashed in test CrashProbe.WriteAfterFree (SIGSEGV)" <<<"$probe_out"; then
  echo "heap-check-efence: FAIL: the probe's write after free did not fault under Electric Fence:" >&2
  echo "$probe_out" >&2
  exit 1
fi
echo "==> heap-check-efence: the probe's write after free faults at the write"

failed=()
for entry in "${suites[@]}"; do
  suite=${entry%%=*}
  filter="*"
  [ "$entry" = "$suite" ] || filter=${entry#*=}
  # gtest's filter is POSITIVE[-NEGATIVE]: the slow tests join the negative part.
  positive=${filter%%-*}
  negative=""
  [[ $filter != *-* ]] || negative=${filter#*-}:
  filter="${positive:-*}-$negative$slow"
  t0=$SECONDS
  echo "==> heap-check-efence: $suite ($filter)"
  # From the suite's folder, as ctest runs it.
  if (cd build/default/tests && fenced "./$suite" --gtest_brief=1 --gtest_filter="$filter"); then
    echo "==> heap-check-efence: $suite passed in $((SECONDS - t0)) s"
  else
    echo "==> heap-check-efence: $suite FAILED (status above) after $((SECONDS - t0)) s" >&2
    failed+=("$suite")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "heap-check-efence: FAIL: ${failed[*]}" >&2
  exit 1
fi
echo "==> heap-check-efence: every suite passed under Electric Fence"
