#!/usr/bin/env bash
# The GL, trace and end-to-end suites twice more, under other scheduling: once
# with the whole process pinned to one CPU (the analysis thread and the
# rendering thread take turns), once while a load generator keeps every CPU
# busy (either thread may stall at any point). A test that passes only
# because one thread happens to finish before another fails here, on the
# machine where that race shows.
#   bash scripts/test-scheduling.sh [BUILD_DIR]   (default build/default, already built)
# "CPU" means one this process may use (taskset, a container's cpuset), not
# one of the machine: the pinned run takes the first of them, the load is one
# busy loop per each of them. Every loop ends when this script ends, however
# it ends: each checks many times a second that the script is still its
# parent, so a SIGKILL of the script stops them too. SIGTERM or SIGINT stop the
# running suite (it runs in a session of its own, killed whole) and the loops
# at once.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
suites='^(pinprint_gl_tests|pinprint_trace_tests|pinprint_e2e_tests)$'
# Left out here: the census of one instance drawn at several sizes (1200
# frames at up to 1920 x 1080, 4000 at a quarter of that). It checks memory and GL objects, not an
# ordering of threads; pinned to one CPU its frames alone take minutes. It
# runs in every other tier.
export GTEST_FILTER=-HostPatterns.OneInstanceAtSeveralSizes

script=$$
allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
first=${allowed%%[-,]*}
cpus=$(nproc)

load=()
suite=""
watcher=""
stop_suite() {
  if [ -n "$suite" ]; then
    kill -TERM -- "-$suite" 2>/dev/null || kill -TERM "$suite" 2>/dev/null || true
    wait "$suite" 2>/dev/null || true
    suite=""
  fi
  if [ -n "$watcher" ]; then
    kill "$watcher" 2>/dev/null || true
    wait "$watcher" 2>/dev/null || true
    watcher=""
  fi
}
stop() {
  local pid
  stop_suite
  for pid in "${load[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${load[@]}"; do wait "$pid" 2>/dev/null || true; done
  load=()
}
trap stop EXIT
trap 'stop; exit 143' TERM
trap 'stop; exit 130' INT

# Runs ctest in a session of its own and waits for it, so that a signal to
# this script is handled now, not when the suite ends. A watcher ends the
# session if this script is killed outright.
run_suites() {
  setsid "$@" ctest --test-dir "$build" -j1 --output-on-failure -R "$suites" &
  suite=$!
  (
    parent=$script
    while [ "$parent" = "$script" ]; do
      sleep 0.2
      read -r _ _ _ parent _ </proc/"$BASHPID"/stat
    done
    kill -KILL -- "-$suite" 2>/dev/null
  ) &
  watcher=$!
  local status=0
  wait "$suite" || status=$?
  suite=""
  stop_suite
  return "$status"
}

# Spins while its parent is this script: once the script is gone (a zombie
# included) the loop belongs to another process.
busy_loop() {
  local i parent=$script
  while [ "$parent" = "$script" ]; do
    for ((i = 0; i < 5000; i++)); do :; done
    read -r _ _ _ parent _ </proc/"$BASHPID"/stat
  done
}

t0=$SECONDS
echo "==> scheduling: pinned to CPU $first, the first of those allowed ($allowed) ($(date +%T))"
run_suites taskset -c "$first"
t1=$SECONDS

echo "==> scheduling: every allowed CPU busy ($cpus busy loops on CPUs $allowed, $(date +%T))"
for _ in $(seq "$cpus"); do
  busy_loop &
  load+=($!)
done
run_suites
stop
echo "==> scheduling: passed (pinned $((t1 - t0)) s, under load $((SECONDS - t1)) s)"
