#!/usr/bin/env bash
# The GL, trace and end-to-end suites twice more, under other scheduling: once
# with the whole process pinned to one CPU (the analysis thread and the
# rendering thread take turns), once while a load generator keeps every CPU
# busy (either thread may stall at any point). A test that passes only
# because one thread happens to finish before another fails here, on the
# machine where that race shows.
#   bash scripts/test-scheduling.sh [BUILD_DIR]   (default build/default, already built)
# The load is one busy loop per CPU, started and stopped by this script (also
# when a suite fails or the script is interrupted).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
suites='^(pinprint_gl_tests|pinprint_trace_tests|pinprint_e2e_tests)$'
# Left out here: the census of one instance drawn at several sizes (1200
# frames at up to 1920 x 1080, 4000 at a quarter of that). It checks memory and GL objects, not an
# ordering of threads; pinned to one CPU its frames alone take minutes. It
# runs in every other tier.
export GTEST_FILTER=-HostPatterns.OneInstanceAtSeveralSizes

load=()
stop_load() {
  local pid
  for pid in "${load[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${load[@]}"; do wait "$pid" 2>/dev/null || true; done
  load=()
}
trap stop_load EXIT
trap 'exit 130' INT TERM

t0=$SECONDS
echo "==> scheduling: pinned to CPU 0 ($(date +%T))"
taskset -c 0 ctest --test-dir "$build" -j1 --output-on-failure -R "$suites"
t1=$SECONDS

cpus=$(nproc --all)
echo "==> scheduling: every CPU busy ($cpus busy loops, $(date +%T))"
for _ in $(seq "$cpus"); do
  (while :; do :; done) &
  load+=($!)
done
ctest --test-dir "$build" -j1 --output-on-failure -R "$suites"
stop_load
echo "==> scheduling: passed (pinned $((t1 - t0)) s, under load $((SECONDS - t1)) s)"
