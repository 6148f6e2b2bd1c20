#!/usr/bin/env bash
# A long fuzz run of the plugin's entry point in both builds, by hand (not part
# of the test command):
#   bash scripts/fuzz-long.sh MINUTES [--jobs N] [--seed S] [--no-windows]
# For MINUTES, on N processes split between three fuzzers:
#  - Linux release build: plugmain_replay generating inputs (--seconds),
#  - Linux ASan+UBSan: libFuzzer's plugmain_fuzz (preset fuzz),
#  - the DLL under Wine: plugmain_replay.exe through the test build of the DLL
#    that exports its fault seams (preset windows; Xvfb and a fresh Wine
#    prefix of its own, removed afterwards).
# Every process starts from the committed corpus with a seed of its own: S,
# S+1, ... (default S: the clock's seconds, printed, so every run fuzzes new
# inputs and any run can be repeated). Prints per fuzzer and in all: inputs,
# plugMain calls, frames drawn, log lines and the faults reached per kind,
# and the path of every reproducer (an input that crashed or failed an
# oracle); fails when there is one.
# N defaults to the spare cores: processors minus the load average, at least 3.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() {
  echo "usage: bash scripts/fuzz-long.sh MINUTES [--jobs N] [--seed S] [--no-windows]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
minutes=$1
shift
[[ $minutes =~ ^[0-9]+([.][0-9]+)?$ ]] || usage
jobs="" seed="" windows=1
while [ $# -gt 0 ]; do
  case $1 in
    --jobs) [ $# -ge 2 ] || usage; jobs=$2; shift 2 ;;
    --seed) [ $# -ge 2 ] || usage; seed=$2; shift 2 ;;
    --no-windows) windows=0; shift ;;
    *) usage ;;
  esac
done
if [ -z "$jobs" ]; then
  busy=$(awk '{ printf "%d", $1 + 0.5 }' /proc/loadavg)
  jobs=$(($(nproc) - busy))
fi
kinds=$((windows ? 3 : 2))
[ "$jobs" -ge "$kinds" ] || jobs=$kinds
seed=${seed:-$(date +%s)}
seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')
# Processes per fuzzer: the release replay is the quickest per input, the
# others get the rest in turn.
per=()
for ((k = 0; k < kinds; ++k)); do per+=($((jobs / kinds + (k < jobs % kinds ? 1 : 0)))); done
out=$root/build/fuzz-long/$(date +%Y%m%d-%H%M%S)
mkdir -p "$out"
t0=$SECONDS
say() { echo "==> fuzz-long: $* ($((SECONDS - t0)) s)"; }
say "$minutes min on $jobs processes (release ${per[0]}, ASan+UBSan ${per[1]}$([ "$windows" = 1 ] && echo ", DLL under Wine ${per[2]}")), seeds from $seed; logs in $out"

say "build: release, fuzz$([ "$windows" = 1 ] && echo ", windows")"
build_jobs=$((jobs < 6 ? jobs : 6))
cmake --preset release >/dev/null
cmake --build --preset release -j"$build_jobs" --target plugmain_replay >"$out/build-release.log" 2>&1 \
  || { tail -n 30 "$out/build-release.log" >&2; exit 1; }
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$build_jobs" >"$out/build-fuzz.log" 2>&1 || { tail -n 30 "$out/build-fuzz.log" >&2; exit 1; }
if [ "$windows" = 1 ]; then
  bash scripts/build-glew-mingw.sh >"$out/build-windows.log" 2>&1
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j"$build_jobs" --target plugmain_replay >>"$out/build-windows.log" 2>&1 \
    || { tail -n 30 "$out/build-windows.log" >&2; exit 1; }
fi

corpus=$root/tests/fuzz/corpus/plugmain
pids=() logs=() names=()
xvfb_pid=""
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    rm -rf "$WINEPREFIX"
  fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

n=0
start() {  # name log command...
  local name=$1 log=$2
  shift 2
  nice -n 10 "$@" >"$log" 2>&1 &
  pids+=($!) logs+=("$log") names+=("$name")
}

mkdir -p "$out/release"
for ((i = 0; i < per[0]; ++i, ++n)); do
  start "release seed $((seed + n))" "$out/release/$i.log" build/release/tests/plugmain_replay \
    --generate 1000000000000 --seconds "$seconds" --seed $((seed + n)) --max-len 2048 --crash-dir "$out/release" "$corpus"
done
for ((i = 0; i < per[1]; ++i, ++n)); do
  mkdir -p "$out/asan/$i"
  # New inputs go to a scratch folder of this process; the committed seeds are only read.
  start "asan seed $((seed + n))" "$out/asan/$i.log" build/fuzz/tests/fuzz/plugmain_fuzz -max_total_time="$seconds" \
    -timeout=120 -max_len=2048 -seed=$((seed + n)) -print_final_stats=1 -artifact_prefix="$out/asan/$i-" \
    "$out/asan/$i" "$corpus"
done
if [ "$windows" = 1 ]; then
  win=$root/build/windows
  mkdir -p "$out/wine"
  Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$out/display" 2>"$out/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$out/display" ] && break; sleep 0.1; done
  [ -s "$out/display" ] || { echo "   FAIL: Xvfb did not start" >&2; exit 1; }
  # No debugger on a crash: the process ends and its input is kept.
  DISPLAY=":$(head -n1 "$out/display")"
  export DISPLAY WINEPREFIX=$out/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=d;mshtml=d;winedbg.exe=d"
  wine=/usr/lib/wine/wine64
  [ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
  mkdir -p "$WINEPREFIX"
  wineserver -p 30
  timeout 300 "$wine" cmd /c exit 0 >/dev/null 2>"$out/wineboot.log" || true
  for ((i = 0; i < per[2]; ++i, ++n)); do
    start "wine seed $((seed + n))" "$out/wine/$i.log" env PINPRINT_PLUGIN="$win/tests/windows/VJZorvFX_Pinprint_faults.dll" \
      "$wine" "$win/tests/windows/plugmain_replay.exe" --generate 1000000000000 --seconds "$seconds" \
      --seed $((seed + n)) --max-len 2048 --crash-dir "$out/wine" "$corpus"
  done
fi
say "fuzzing: ${#pids[@]} processes for $seconds s"

failed=0
for i in "${!pids[@]}"; do
  # A process that outlives its time by more than ten minutes is stuck.
  if ! timeout $((seconds + 600)) tail --pid="${pids[$i]}" -f /dev/null; then
    echo "   FAIL: ${names[$i]} still runs after $((seconds + 600)) s" >&2
    kill "${pids[$i]}" 2>/dev/null || true
    failed=1
  fi
  if ! wait "${pids[$i]}"; then
    echo "   FAIL: ${names[$i]} (log ${logs[$i]})" >&2
    tr -d '\r' <"${logs[$i]}" | grep -E 'oracle failed|ERROR|SUMMARY|kept in|Test unit written|unhandled' | head -n 8 >&2 || true
    failed=1
  fi
done
pids=()

# The harness's report lines of every process, summed per fuzzer and in all.
/usr/bin/python3 - "$out" "${logs[@]}" <<'EOF'
import re, sys
from collections import OrderedDict
out, logs = sys.argv[1], sys.argv[2:]
totals = OrderedDict()
for log in logs:
    kind = log[len(out) + 1:].split("/")[0]
    t = totals.setdefault(kind, OrderedDict([("processes", 0), ("inputs", 0), ("plugMain calls", 0),
                                             ("frames drawn", 0), ("log lines", 0)]))
    t["processes"] += 1
    faults = t.setdefault("faults", OrderedDict())
    for line in open(log, errors="replace").read().replace("\r", "").splitlines():
        m = re.match(r"plugmain_fuzz: (\d+) inputs, (\d+) plugMain calls, (\d+) frames drawn, (\d+) log lines", line)
        if m:
            for key, v in zip(("inputs", "plugMain calls", "frames drawn", "log lines"), m.groups()):
                t[key] += int(v)
        m = re.match(r"plugmain_fuzz: faults reached: (.*)", line)
        if m and "none armed" not in line:
            for item in m.group(1).split(", "):
                name, count = item.rsplit(" ", 1)
                faults[name] = faults.get(name, 0) + int(count)
everything = OrderedDict()
for kind, t in totals.items():
    print(f"   {kind}: " + ", ".join(f"{v} {k}" for k, v in t.items() if k != "faults"))
    print(f"   {kind} faults reached: " + (", ".join(f"{k} {v}" for k, v in t["faults"].items()) or "none"))
    for k, v in t.items():
        if k != "faults":
            everything[k] = everything.get(k, 0) + v
print("   in all: " + ", ".join(f"{v} {k}" for k, v in everything.items()))
EOF

reproducers=$(find "$out/release" "$out/asan" "$out/wine" -maxdepth 1 -type f \( -name 'crash-*' -o -name '*-crash-*' \
  -o -name '*-leak-*' -o -name '*-timeout-*' -o -name '*-oom-*' \) 2>/dev/null | sort || true)
if [ -n "$reproducers" ]; then
  echo "   reproducers (replay one with: build/release/tests/plugmain_replay FILE, PLUGMAIN_FUZZ_TRACE=1 prints its calls):"
  echo "$reproducers" | sed 's/^/     /'
  failed=1
fi
# The libFuzzer scratch corpora are large and kept nowhere else.
rm -rf "$out"/asan/*/
if [ "$failed" = 0 ]; then say "no findings (seeds $seed to $((seed + n - 1)))"; else say "FAILED (seeds $seed to $((seed + n - 1)))"; exit 1; fi
