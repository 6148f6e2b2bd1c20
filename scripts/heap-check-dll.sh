#!/usr/bin/env bash
# The DLL's heap under Wine's heap checks, by hand (a long run, not part of
# the test command):
#   bash scripts/heap-check-dll.sh [--minutes M] [--cpus LIST] [--cycles N] [--global-flag HEX]
# (defaults: 20 minutes, no CPU pinning, 300 cycles, global flag 0xf0)
#  1. builds the preset "windows",
#  2. under Wine 8 on Xvfb, in a fresh Wine prefix: sets the image's
#     GlobalFlag (Image File Execution Options) of heap_probe.exe,
#     pinprint_soak.exe and dll_cycles.exe, and runs them with the heap
#     channel's errors and warnings on (WINEDEBUG=-all,err+heap,warn+heap),
#  3. proves the checks on heap_probe.exe first: a write after free, a
#     one-byte overrun and a double free must each be reported, a run without
#     a fault must stay silent, and the same faults in a copy of the probe
#     without the GlobalFlag, with WINEDEBUG=-all, must end with status 0 and
#     no report (what the checks add),
#  4. the soak through the DLL: 4 instances at 1280x720 in "AI Person" for M
#     minutes (bench/soak.cpp, pinprint_soak.exe --plugin DLL --minutes M),
#  5. dll_cycles.exe as scripts/test-windows.sh runs it (N cycles; under the
#     checks about 9.5 s a cycle on two busy CPUs, so 300 take about 48 min).
# With --cpus the Wine programs run under `taskset -c LIST` and `nice -n 10`.
# Exits non-zero on any heap report, crash or failure, naming which.
# GlobalFlag 0xf0: FLG_HEAP_ENABLE_TAIL_CHECK 0x10, FLG_HEAP_ENABLE_FREE_CHECK
# 0x20, FLG_HEAP_VALIDATE_PARAMETERS 0x40, FLG_HEAP_VALIDATE_ALL 0x80: Wine's
# ntdll then fills freed blocks and the bytes past every block and checks
# every heap whole at every call, which is what finds a write after free or
# past the end (docs/windows.md, "Heap checks").
# Logs stay in build/windows/heap-check.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() {
  echo "usage: bash scripts/heap-check-dll.sh [--minutes M] [--cpus LIST] [--cycles N] [--global-flag HEX]" >&2
  exit 2
}
minutes=20 cpus="" cycles=300 global_flag=0xf0
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --minutes) minutes=$2 ;;
    --cpus) cpus=$2 ;;
    --cycles) cycles=$2 ;;
    --global-flag) global_flag=$2 ;;
    *) usage ;;
  esac
  shift 2
done
if ! [[ $minutes =~ ^[0-9]+([.][0-9]+)?$ && $cycles =~ ^[0-9]+$ && $global_flag =~ ^0x[0-9a-fA-F]+$ ]]; then usage; fi
[ -z "$cpus" ] || [[ $cpus =~ ^[0-9,-]+$ ]] || usage
pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus" nice -n 10)

t0=$SECONDS
current_step=""
step() {
  current_step=$*
  echo "==> heap-check: $* ($((SECONDS - t0)) s)"
}
exec 9>&2

win=$root/build/windows
out=$win/heap-check
rm -rf "$out"
mkdir -p "$out"
step "build (preset windows)"
{
  bash scripts/build-glew-mingw.sh
  cmake --preset windows
  cmake --build --preset windows -j"${PINPRINT_JOBS:-4}" --target VJZorvFX_Pinprint pinprint_soak dll_cycles heap_probe
} >"$out/build.log" 2>&1 || { tail -n 30 "$out/build.log" >&2; exit 1; }
dll=$win/src/VJZorvFX_Pinprint.dll
bash scripts/fetch-media.sh >/dev/null
media=$root/.cache/media
xvfb_pid="" runtime=""
cleanup() {
  # wineserver outlives the programs it served; it and Xvfb must not outlive the run.
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    timeout -k 5 30 wineserver -k 2>/dev/null || true
    timeout -k 5 30 wineserver -w 2>/dev/null || true
    rm -rf "$WINEPREFIX"
  fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  [ -z "$runtime" ] || rm -rf "$runtime"
}
trap cleanup EXIT

step "Xvfb and a fresh Wine prefix"
# A display of its own far above the ones other checks take (Xvfb -displayfd
# counts from 0): in a measuring run on display :0, another program's server
# held :0 before the soak ended, and the soak's exit failed with an X I/O
# error. The server is checked after every step.
display=""
for n in $(seq 140 199); do
  [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1280x720x24 -nolisten tcp 2>"$out/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -S "/tmp/.X11-unix/X$n" ] && break; kill -0 "$xvfb_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$xvfb_pid" 2>/dev/null && [ -S "/tmp/.X11-unix/X$n" ]; then display=:$n; break; fi
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
done
[ -n "$display" ] || { echo "   FAIL: Xvfb did not start" >&2; cat "$out/xvfb.log" >&2; exit 1; }
export DISPLAY=$display
xvfb_alive() {
  kill -0 "$xvfb_pid" 2>/dev/null || { echo "   FAIL: Xvfb ($DISPLAY) ended during: $current_step" >&2; exit 1; }
}
# Wine's debugger off: a crash ends the program at once, failing.
export WINEPREFIX=$out/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=d;mshtml=d;winedbg.exe=d"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
runtime=$(mktemp -d)
chmod 700 "$runtime"
checked_debug=-all,err+heap,warn+heap
# wine_run LIMIT [NAME=VALUE ...] PROGRAM [ARGS]: a Wine program under a time
# limit (killed 10 s later for good) that names its step when reached.
wine_run() {
  local limit=$1 rc=0
  shift
  local assignments=()
  while [ $# -gt 0 ] && [[ $1 =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do
    assignments+=("$1")
    shift
  done
  timeout -k 10 "$limit" env "${assignments[@]}" "${pin[@]}" "$wine" "$@" || rc=$?
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    echo "   FAIL: $(basename "$1") did not end within $limit s (killed) in: $current_step" >&9
  fi
  return "$rc"
}
mkdir -p "$WINEPREFIX"
timeout -k 5 30 "${pin[@]}" wineserver -p 30
wine_run 300 cmd /c exit 0 >/dev/null 2>"$out/wineboot.log" || true
for image in heap_probe.exe pinprint_soak.exe dll_cycles.exe; do
  wine_run 60 reg add "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\$image" \
    /v GlobalFlag /t REG_DWORD /d "$global_flag" /f >/dev/null 2>>"$out/reg.log" \
    || { echo "   FAIL: cannot set the GlobalFlag of $image" >&2; cat "$out/reg.log" >&2; exit 1; }
done
echo "   display $DISPLAY; GlobalFlag $global_flag for heap_probe.exe, pinprint_soak.exe, dll_cycles.exe; WINEDEBUG=$checked_debug"

# A line of Wine's heap channel ("0123:err:heap:validate_used_block heap ...,
# block ...: free block overwritten", "...:warn:heap:unsafe_block_from_ptr ...:
# delayed freed block") is a report.
heap_reports() { tr -d '\r' <"$1" | grep -E '^[0-9a-f]+:(err|warn):heap:' || true; }

step "the heap checks catch a probe's faults"
probe=$win/tests/windows/heap_probe.exe
plain=$out/heap_probe_plain.exe  # no GlobalFlag: the Options are per image name
cp "$probe" "$plain"
for fault in after-free overrun double-free none; do
  rc=0
  wine_run 120 WINEDEBUG=$checked_debug "$probe" "$fault" >"$out/probe-$fault.txt" 2>"$out/probe-$fault.log" || rc=$?
  reports=$(heap_reports "$out/probe-$fault.log")
  flags=$(tr -d '\r' <"$out/probe-$fault.txt" | sed -n 's/^heap_probe: \(global flag [^,]*\), .*/\1/p')
  if [ "$fault" = none ]; then
    if [ "$rc" != 0 ] || [ -n "$reports" ]; then
      echo "   FAIL: the probe without a fault was reported or failed (status $rc): $(echo "$reports" | head -n1)" >&2
      exit 1
    fi
    echo "   none: status 0, no report ($flags)"
    continue
  fi
  if [ -z "$reports" ]; then
    echo "   FAIL: the heap checks did not report the probe's $fault (status $rc, $flags)" >&2
    tr -d '\r' <"$out/probe-$fault.txt" >&2
    exit 1
  fi
  echo "   $fault: status $rc, $(echo "$reports" | wc -l) reports, first: $(echo "$reports" | head -n1 | sed 's/^[0-9a-f]*://')"
  rc=0
  wine_run 120 "$plain" "$fault" >"$out/plain-$fault.txt" 2>"$out/plain-$fault.log" || rc=$?
  if [ "$rc" != 0 ] || [ -n "$(heap_reports "$out/plain-$fault.log")" ] \
    || ! tr -d '\r' <"$out/plain-$fault.txt" | grep -q '^heap_probe: the heap went on working'; then
    echo "   FAIL: without the checks the probe's $fault did not end silently with status 0 (status $rc)" >&2
    exit 1
  fi
  echo "   $fault without the checks: status 0, no report"
done

xvfb_alive
failed=""
# judge NAME STATUS: a failing status or a heap report in NAME's stderr
# ($out/NAME.log) fails the run, named.
judge() {
  local name=$1 rc=$2 reports
  [ "$rc" = 0 ] || { tr -d '\r' <"$out/$name.log" | grep -v ':heap:' | tail -n 20 >&2; failed+=" $name(status $rc)"; }
  reports=$(heap_reports "$out/$name.log")
  if [ -n "$reports" ]; then
    echo "   heap reports in $name: $(echo "$reports" | wc -l), first:" >&2
    echo "$reports" | head -n 5 >&2
    if grep -q 'free block overwritten' <<<"$reports"; then
      echo "   (a single \"free block overwritten\" of a large block can be Wine's own race: its thread was" >&2
      echo "   still filling the block it freed; see docs/windows.md for how a traced run tells it apart)" >&2
    fi
    failed+=" $name(heap)"
  fi
}
soak_limit=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 + 900 }')
step "soak of the DLL: 4 instances at 1280x720 in \"AI Person\" for $minutes minutes"
soak_t0=$SECONDS
rc=0
wine_run "$soak_limit" WINEDEBUG=$checked_debug XDG_RUNTIME_DIR="$runtime" "$win/bench/pinprint_soak.exe" --plugin "$dll" \
  --photo "$media/messi5.jpg" --minutes "$minutes" --instances 4 --size 1280x720 --mode "AI Person" \
  2>"$out/soak.log" | tr -d '\r' >"$out/soak.txt" || rc=$?
sed -n '/^crowd: /,$p' "$out/soak.txt" | sed 's/^/   /'
echo "   $((SECONDS - soak_t0)) s, status $rc"
grep -q '^GL .*llvmpipe' "$out/soak.txt" || { echo "   the soak did not run on llvmpipe: $(grep '^GL' "$out/soak.txt" || true)" >&2; failed+=" soak(GL)"; }
judge soak "$rc"

xvfb_alive
step "instance cycles and unloading of the DLL: $cycles cycles"
cycles_t0=$SECONDS
rc=0
wine_run $((120 + 20 * cycles)) WINEDEBUG=$checked_debug XDG_RUNTIME_DIR="$runtime" "$win/tests/windows/dll_cycles.exe" "$dll" \
  "$media/messi5.jpg" --cycles "$cycles" 2>"$out/dll_cycles.log" | tr -d '\r' >"$out/dll_cycles.txt" || rc=$?
sed 's/^/   /' "$out/dll_cycles.txt"
echo "   $((SECONDS - cycles_t0)) s, status $rc"
judge dll_cycles "$rc"

xvfb_alive
if [ -n "$failed" ]; then
  step "FAILED:$failed (logs in $out)"
  exit 1
fi
step "no heap report, crash or failure (GlobalFlag $global_flag, logs in $out)"
