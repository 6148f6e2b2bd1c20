#!/usr/bin/env bash
# Windows build and end-to-end check under Wine:
#  1. cross-builds VJZorvFX_Pinprint.dll and fxhost.exe (preset "windows"),
#     and the ZIP of the "package" target; checks the ZIP's file list,
#  2. checks their imports (Windows system DLLs only) and the DLL's exports
#     (exactly plugMain and SetLogCallback), and that the network kernels'
#     AVX2/AVX-512 objects leave nothing to the linker but their kernel
#     tables (scripts/check-isa-units.sh: under Wine the code runs on this
#     machine's CPU, which has AVX-512, so only a static check sees this),
#  3. under Wine 8 on Xvfb: a program that crashes ends at once, failing
#     (crash_probe.exe: Wine's debugger is off), the DLL's self-pinning (pin_check.exe), the
#     host contract (host_contract.exe against the DLL: every record as raw
#     bytes, guard bands checked), the network kernels (nnrun.exe, every
#     vector width, against the Linux nnrun:
#     identical floats), and fxhost.exe against the Linux fxhost (preset
#     "default"): identical `info --json` (also for the DLL unpacked from
#     the ZIP), rendered photographs within 1/255 per channel; the same
#     renders under Wine on zink (GL on Vulkan) against Linux on llvmpipe.
#  4. under Wine, on llvmpipe and on zink: the soak driving the DLL through
#     plugMain (20 000 frames of the show on llvmpipe, 5 000 on zink; flat
#     memory, nothing left after teardown) and dll_cycles.exe (300 cycles of
#     two instances, the last destroyed with its worker on a frame; FreeLibrary
#     with and without a worker having run).
#  5. under Wine on llvmpipe: the host patterns against the DLL
#     (host_patterns_dll.exe: two WGL contexts, two sizes, no context current,
#     a garbage framebuffer, RGBA16F, odd host time, the host's texture state).
# Every Wine program runs under a time limit (wine_run) that names its step
# when it is reached. The Wine prefix is made fresh under build/windows for every run and removed
# afterwards; wineserver and Xvfb are stopped at the end, also on failure.
# Pictures and logs stay in build/windows/e2e.
# PINPRINT_WINDOWS=0 skips the whole check.
# Also under Wine, after the host contract: the plugMain fuzzer's corpus and
# 50 000 generated inputs through the DLL (plugmain_replay.exe;
# PINPRINT_REPLAY_INPUTS, PINPRINT_REPLAY_SEED), and the entry point's
# allocation-failure test in a test build of the DLL (entry_alloc_tests.dll).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "${PINPRINT_WINDOWS:-1}" = 0 ]; then
  echo "==> windows: SKIPPED (PINPRINT_WINDOWS=0)"
  exit 0
fi
jobs=${PINPRINT_JOBS:-$(nproc)}
exec 9>&2  # the check's own stderr, for messages of steps whose stderr goes to a log
t0=$SECONDS
current_step=""
step() {
  current_step=$*
  echo "==> windows: $* ($((SECONDS - t0)) s)"
}

step "static GLEW for MinGW-w64"
bash scripts/build-glew-mingw.sh

step "cross-build (preset windows)"
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$jobs"
win=$root/build/windows
dll=$win/src/VJZorvFX_Pinprint.dll
exe=$win/tools/fxhost/fxhost.exe

step "package: the ZIP a VJ downloads"
# Version from the configured project; stale archives go first so that only
# this build's ZIP can pass. Unpacked into a fresh folder, loaded under Wine below.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$win/CMakeCache.txt")
zip=$win/VJZorvFX_Pinprint-$version-win64.zip
rm -f "$win"/VJZorvFX_Pinprint-*.zip
cmake --build --preset windows --target package >"$win/package.log" 2>&1 \
  || { echo "   FAIL: package target" >&2; cat "$win/package.log" >&2; exit 1; }
[ -n "$version" ] && [ -f "$zip" ] || { echo "   FAIL: no $zip" >&2; ls "$win" >&2; exit 1; }
unpacked=$win/package-unpacked
rm -rf "$unpacked" && mkdir -p "$unpacked"
(cd "$unpacked" && cmake -E tar xf "$zip")
files=$(cd "$unpacked" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
echo "   $(basename "$zip"): $files"
if [ "$files" != "LICENSE-weights.txt LICENSE.txt README.txt VJZorvFX_Pinprint.dll " ]; then
  echo "   FAIL: the ZIP must hold exactly the DLL, README.txt, LICENSE.txt and LICENSE-weights.txt" >&2
  exit 1
fi
grep -q "Version $version" "$unpacked/README.txt" || { echo "   FAIL: README.txt does not name version $version" >&2; exit 1; }
cmp -s "$unpacked/VJZorvFX_Pinprint.dll" "$dll" || { echo "   FAIL: the packaged DLL is not the built one" >&2; exit 1; }

step "imports and exports"
objdump=x86_64-w64-mingw32-objdump
# Windows' own DLLs: the kernel, GL, windowing, and the C runtime (msvcrt, or
# the UCRT with its api-ms-win-crt-* forwarders).
system_dll='^(kernel32|user32|gdi32|opengl32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\.dll$'
check_imports() {
  local file=$1 bad=0
  local imports
  imports=$($objdump -p "$file" | sed -n 's/^\s*DLL Name: //p')
  echo "   $(basename "$file") imports: $(echo $imports)"
  for dll_name in $imports; do
    if ! echo "$dll_name" | tr 'A-Z' 'a-z' | grep -Eq "$system_dll"; then
      echo "   FAIL: $(basename "$file") imports $dll_name, which is not a Windows system DLL" >&2
      bad=1
    fi
  done
  return $bad
}
check_imports "$dll"
check_imports "$exe"
exports=$($objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
echo "   $(basename "$dll") exports: $exports"
if [ "$exports" != "SetLogCallback plugMain " ]; then
  echo "   FAIL: the DLL must export exactly plugMain and SetLogCallback" >&2
  exit 1
fi

step "per-width kernel units (no AVX code before the CPU check)"
bash scripts/check-isa-units.sh build/windows

step "Linux reference build (preset default)"
cmake --preset default >/dev/null
cmake --build --preset default -j"$jobs" --target fxhost VJZorvFX_Pinprint nnrun
lin_exe=$root/build/default/tools/fxhost/fxhost
lin_nnrun=$root/build/default/tools/nnrun/nnrun
lin_so=$root/build/default/src/VJZorvFX_Pinprint.so

bash scripts/fetch-media.sh >/dev/null
media=$root/.cache/media

out=$win/e2e
rm -rf "$out" "$win/wineprefix"
mkdir -p "$out"

xvfb_pid=""
cleanup() {
  # wineserver outlives the programs it served; it and Xvfb must not outlive the check.
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    timeout -k 5 30 wineserver -k 2>/dev/null || true
    timeout -k 5 30 wineserver -w 2>/dev/null || true
    rm -rf "$WINEPREFIX"  # 0.7 GB, made afresh by every run
  fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

step "Xvfb and a fresh Wine prefix"
# Xvfb picks a free display and writes its number to fd 3. 24-bit: WGL needs a
# 32-bit RGBA pixel format. DISPLAY must be set before the first wine process
# of the prefix: wineserver keeps the environment it was started with.
Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$out/display" 2>"$out/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$out/display" ] && break; sleep 0.1; done
[ -s "$out/display" ] || { echo "   FAIL: Xvfb did not start" >&2; cat "$out/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$out/display")"
# winedbg.exe disabled: a program that crashes would otherwise start Wine's
# debugger, which waits for minutes (or for ever) instead of letting the
# program end. With it disabled the crash ends the program at once, failing.
export WINEPREFIX=$win/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=d;mshtml=d;winedbg.exe=d"
# wine64 directly: /usr/bin/wine complains about the missing 32-bit Wine on every run.
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
# wine_run LIMIT [NAME=VALUE ...] PROGRAM [ARGS]: every Wine program runs
# through here, killed after LIMIT seconds (then after 10 s more, for good),
# so that a hang fails the step that ran it instead of the whole job. The
# limits below are three to five times the longest time each program took
# on a busy machine (docs/windows.md).
wine_run() {
  local limit=$1 rc=0
  shift
  local assignments=()
  while [ $# -gt 0 ] && [[ $1 =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do
    assignments+=("$1")
    shift
  done
  timeout -k 10 "$limit" env "${assignments[@]}" "$wine" "$@" || rc=$?
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    echo "   FAIL: $(basename "$1") did not end within $limit s (killed) in: $current_step" >&9
  elif [ "$rc" != 0 ] && [ "$rc" != 1 ]; then  # 1: a check that failed and said so
    echo "   $(basename "$1") ended with status $rc (a crash?) in: $current_step" >&9
  fi
  return "$rc"
}
quick=120  # a program of a few seconds (pin_check, the contract, nnrun, info, one render)
# A server that lingers between the runs below saves a second per run.
mkdir -p "$WINEPREFIX"
timeout -k 5 30 wineserver -p 30
wine_run 300 cmd /c exit 0 >/dev/null 2>"$out/wineboot.log" || true

step "a program that crashes under Wine ends at once, failing"
# The guard for every step below: were Wine's debugger to start, this would
# sit until its limit.
crash_t0=$SECONDS
if wine_run 60 "$win/tests/windows/crash_probe.exe" >"$out/crash_probe.log" 2>&1; then
  echo "   FAIL: crash_probe.exe wrote through a null pointer and exited 0" >&2
  exit 1
fi
if [ $((SECONDS - crash_t0)) -ge 60 ]; then
  echo "   FAIL: the crash was not ended (Wine's debugger started?)" >&2
  tr -d '\r' <"$out/crash_probe.log" >&2
  exit 1
fi
echo "   ended in $((SECONDS - crash_t0)) s: $(tr -d '\r' <"$out/crash_probe.log" | grep -m1 -o 'Unhandled [a-z ]* [0-9A-F]*' || echo 'no message')"

step "module pinning under Wine"
wine_run $quick "$win/tests/windows/pin_check.exe" "$win/tests/windows/pin_probe.dll" 2>"$out/pin_check.log" | tr -d '\r' \
  | sed 's/^/   /' || { echo "   FAIL: pin_check" >&2; cat "$out/pin_check.log" >&2; exit 1; }

step "host contract under Wine: records as raw bytes at the standard's offsets"
wine_run $quick "$win/tests/contract/host_contract.exe" "$dll" 2>"$out/host_contract.log" | tr -d '\r' >"$out/host_contract.txt" \
  || { echo "   FAIL: host_contract.exe" >&2; grep -v '^ok' "$out/host_contract.txt" >&2; cat "$out/host_contract.log" >&2; exit 1; }
echo "   $(grep -c '^ok' "$out/host_contract.txt") checks hold ($out/host_contract.txt)"

step "plugMain fuzzer's inputs through the DLL under Wine: the corpus and generated inputs"
# The fuzzer's own LLVMFuzzerTestOneInput and oracles, fed by plugmain_replay.exe,
# which loads the DLL as a host does and counts its GL objects and threads at
# its imports. Two processes share the generated inputs, each with its seed:
# the first through the DLL a host loads, the second through the test build
# that exports the fault seams, so that inputs that arm them reach them.
replay_inputs=${PINPRINT_REPLAY_INPUTS:-50000}
replay_seed=${PINPRINT_REPLAY_SEED:-1}
replay_dlls=("$dll" "$win/tests/windows/VJZorvFX_Pinprint_faults.dll")
replay_limit=$((120 + replay_inputs / 100))  # measured: 250 inputs/s per process
mkdir -p "$out/replay"
replay_pids=()
for part in 0 1; do
  wine_run $replay_limit PINPRINT_PLUGIN="${replay_dlls[$part]}" "$win/tests/windows/plugmain_replay.exe" --seed $((replay_seed + part)) \
    --generate $(((replay_inputs + part) / 2)) --crash-dir "$out/replay" tests/fuzz/corpus/plugmain \
    >"$out/replay/part$part.log" 2>&1 &
  replay_pids+=($!)
done
for part in 0 1; do
  if wait "${replay_pids[$part]}"; then
    tr -d '\r' <"$out/replay/part$part.log" | grep -E '^plugmain_(replay|fuzz): [0-9pfl]' | sed 's/^/   /'
  else
    echo "   FAIL: plugmain_replay.exe, seed $((replay_seed + part)) (inputs kept in $out/replay)" >&2
    tr -d '\r' <"$out/replay/part$part.log" | tail -n 20 >&2
    exit 1
  fi
done

step "allocation failures at the entry point, in a test build of the DLL under Wine"
wine_run $quick "$win/tests/windows/run_test_dll.exe" "$win/tests/windows/entry_alloc_tests.dll" --gtest_brief=1 \
  >"$out/entry_alloc.log" 2>&1 || { echo "   FAIL: entry_alloc_tests.dll" >&2; tr -d '\r' <"$out/entry_alloc.log" >&2; exit 1; }
tr -d '\r' <"$out/entry_alloc.log" | grep -E '^\[  PASSED' | sed 's/^/   /'

step "network kernels: nnrun under Wine and on Linux, every vector width this CPU offers"
# The same network on the same picture must give the same floats on both
# systems (the kernels promise identical results across widths, and no C
# library maths is involved).
for isa in scalar sse avx2 avx512; do
  if ! "$lin_nnrun" --isa "$isa" describe person-wide >/dev/null 2>&1; then
    echo "   $isa: not offered by this CPU, skipped"
    continue
  fi
  "$lin_nnrun" --isa "$isa" run person-wide "$media/anne_helene.jpg" "$out/nn-$isa-linux" >/dev/null
  wine_run $quick "$win/tools/nnrun/nnrun.exe" --isa "$isa" run person-wide "$media/anne_helene.jpg" "$out/nn-$isa-wine" \
    >/dev/null 2>"$out/nn-$isa-wine.log" || { echo "   FAIL: nnrun.exe --isa $isa" >&2; cat "$out/nn-$isa-wine.log" >&2; exit 1; }
  for f in "$out/nn-$isa-linux".*.f32; do
    w=${f/-linux/-wine}
    if cmp -s "$f" "$w"; then
      echo "   $isa $(basename "${f#*-linux}"): identical ($(stat -c %s "$f") bytes)"
    else
      echo "   FAIL: $isa $(basename "${f#*-linux}"): Linux and Wine outputs differ" >&2
      exit 1
    fi
  done
done

step "info: Linux and Wine"
"$lin_exe" info "$lin_so" --json >"$out/info-linux.json" 2>"$out/info-linux.log"
wine_run $quick "$exe" info "$dll" --json 2>"$out/info-wine.log" | tr -d '\r' >"$out/info-wine.json"
if ! cmp -s "$out/info-linux.json" "$out/info-wine.json"; then
  echo "   FAIL: info --json differs between Linux and Windows" >&2
  diff "$out/info-linux.json" "$out/info-wine.json" >&2 || true
  exit 1
fi
echo "   identical ($(grep -c '"index"' "$out/info-linux.json") parameters, $(wc -c <"$out/info-linux.json") bytes)"
wine_run $quick "$exe" info "$unpacked/VJZorvFX_Pinprint.dll" --json 2>"$out/info-zip.log" | tr -d '\r' >"$out/info-zip.json"
if ! cmp -s "$out/info-linux.json" "$out/info-zip.json"; then
  echo "   FAIL: info --json of the DLL unpacked from the ZIP differs from Linux" >&2
  diff "$out/info-linux.json" "$out/info-zip.json" >&2 || true
  exit 1
fi
echo "   the DLL from $(basename "$zip"): identical"

step "render: Linux and Wine"
# label | picture | fxhost render options. The person mask comes from the
# picture ("Whole Frame", "Input Alpha"), never from analysis timing; the
# defaults case renders one frame, before any analysis could arrive.
cases=(
  "defaults|anne_helene.jpg|--frames 1"
  "whole-square-red|astronaut.png|--frames 3 --set Person=Whole Frame --set Shape=Square --set Ink=Red"
  "alpha-led-black|fireman240a.png|--frames 3 --set Person=Input Alpha --set Shape=LED --set Paper=Black --set Ink=Amber LED"
  "whole-diamond-mix|coffee.png|--frames 3 --size 640x360 --set Person=Whole Frame --set Shape=Diamond --set Mix=0.5 --set Dot Spacing=0.6 --set Scanlines=0.8"
  "whole-transparent|bar55.jpg|--frames 3 --set Person=Whole Frame --set Paper=Transparent --set Bright = Big=1 --set Background Dots=0.5 --texture-pad 1024x1024"
)
# Debian's python3 carries numpy and PIL (python3-numpy, python3-pil).
python=/usr/bin/python3
[ -x "$python" ] || python=python3
# Splits a case's options on " --" into the array `args`, so that values may
# contain blanks.
split_options() {
  args=()
  local rest=" $1" item name value
  while [ -n "$rest" ]; do
    rest=${rest# --}
    item=${rest%% --*}
    rest=${rest:${#item}}
    name=${item%% *}
    value=${item#"$name"}
    value=${value# }
    args+=("--$name")
    [ -n "$value" ] && args+=("$value")
  done
}
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r label picture opts <<<"$c"
  split_options "$opts"
  "$lin_exe" render "$lin_so" --in "$media/$picture" --out "$out/$label-linux.png" --only-last "${args[@]}" \
    2>"$out/$label-linux.log" || { echo "   FAIL: Linux render of $label" >&2; cat "$out/$label-linux.log" >&2; failed=1; continue; }
  wine_run $quick "$exe" render "$dll" --in "$media/$picture" --out "$out/$label-wine.png" --only-last "${args[@]}" \
    2>"$out/$label-wine.log" || { echo "   FAIL: Wine render of $label" >&2; cat "$out/$label-wine.log" >&2; failed=1; continue; }
  "$python" scripts/compare-images.py --label "$label" --tolerance 1 "$out/$label-linux.png" "$out/$label-wine.png" || failed=1
done
[ "$failed" = 0 ] || { echo "==> windows: FAILED" >&2; exit 1; }

step "render under Wine on a second GL driver (zink over lavapipe) against Linux on llvmpipe"
zink_runtime=$(mktemp -d)
chmod 700 "$zink_runtime"
for c in "${cases[@]}"; do
  IFS='|' read -r label picture opts <<<"$c"
  [ -f "$out/$label-linux.png" ] || continue
  split_options "$opts"
  wine_run $quick MESA_LOADER_DRIVER_OVERRIDE=zink LIBGL_ALWAYS_SOFTWARE=1 XDG_RUNTIME_DIR="$zink_runtime" \
    "$exe" render "$dll" --in "$media/$picture" --out "$out/$label-wine-zink.png" --only-last --gl-debug \
    "${args[@]}" 2>"$out/$label-wine-zink.log" \
    || { echo "   FAIL: Wine render of $label on zink" >&2; cat "$out/$label-wine-zink.log" >&2; failed=1; continue; }
  if ! tr -d '\r' <"$out/$label-wine-zink.log" | grep -q '^fxhost: GL .*zink'; then
    echo "   FAIL: $label under Wine did not run on zink: $(tr -d '\r' <"$out/$label-wine-zink.log" | grep '^fxhost: GL')" >&2
    failed=1
    continue
  fi
  if tr -d '\r' <"$out/$label-wine-zink.log" | grep -E '^fxhost: gl: (error|[a-z ]+, high)'; then
    echo "   FAIL: the driver reported errors for $label ($out/$label-wine-zink.log)" >&2
    failed=1
  fi
  "$python" scripts/compare-images.py --label "$label (zink)" --tolerance 1 "$out/$label-linux.png" \
    "$out/$label-wine-zink.png" || failed=1
done
rm -rf "$zink_runtime"
[ "$failed" = 0 ] || { echo "==> windows: FAILED" >&2; exit 1; }

# ---- The DLL's soak, instance cycles and unloading, driven through plugMain
# (bench/soak.cpp built for Windows, tests/windows/dll_cycles.cpp): GL objects
# counted by name in the shared context, analysis threads by their thread
# description, memory by GetProcessMemoryInfo. llvmpipe first, then zink
# (with uniform inlining off, as the Linux soak on zink: see docs/testing.md).
# driver | frames of the show | extra environment
dll_runs=("llvmpipe|20000|" "zink|5000|MESA_LOADER_DRIVER_OVERRIDE=zink LIBGL_ALWAYS_SOFTWARE=1 ZINK_INLINE_UNIFORMS=false")
cycles=300
dll_runtime=$(mktemp -d)
chmod 700 "$dll_runtime"
for run in "${dll_runs[@]}"; do
  IFS='|' read -r driver frames driver_env <<<"$run"
  step "soak of the DLL under Wine on $driver: $frames frames of the show"
  # shellcheck disable=SC2086 # driver_env: NAME=VALUE words
  wine_run $((60 + frames / 100)) $driver_env XDG_RUNTIME_DIR="$dll_runtime" "$win/bench/pinprint_soak.exe" --plugin "$dll" \
    --photo "$media/messi5.jpg" --frames "$frames" --every $((frames / 10)) --cycles 0 \
    2>"$out/soak-$driver.log" | tr -d '\r' >"$out/soak-$driver.txt" || failed=1
  if ! grep -q "^GL .*$driver" "$out/soak-$driver.txt"; then
    echo "   FAIL: the soak did not run on $driver: $(grep '^GL' "$out/soak-$driver.txt")" >&2
    failed=1
  fi
  sed -n '/^frame /,$p' "$out/soak-$driver.txt" | sed 's/^/   /'
  tr -d '\r' <"$out/soak-$driver.log" | sed 's/^/   /' >&2
  step "instance cycles and unloading of the DLL under Wine on $driver"
  # shellcheck disable=SC2086
  wine_run $((60 + 4 * cycles)) $driver_env XDG_RUNTIME_DIR="$dll_runtime" "$win/tests/windows/dll_cycles.exe" "$dll" \
    "$media/messi5.jpg" --cycles "$cycles" 2>"$out/dll_cycles-$driver.log" | tr -d '\r' >"$out/dll_cycles-$driver.txt" \
    || failed=1
  sed 's/^/   /' "$out/dll_cycles-$driver.txt"
  grep -q "GL .*$driver" "$out/dll_cycles-$driver.txt" || { echo "   FAIL: dll_cycles did not run on $driver" >&2; failed=1; }
  [ "$failed" = 0 ] || { tr -d '\r' <"$out/dll_cycles-$driver.log" >&2; echo "==> windows: FAILED" >&2; exit 1; }
done
rm -rf "$dll_runtime"

# ---- What the hosts VJs use do, against the DLL through plugMain
# (tests/windows/host_patterns_dll.cpp; the Linux library's are
# tests/e2e/host_patterns_test.cpp). One "ok" or "FAIL" line per case.
step "host patterns against the DLL under Wine on llvmpipe"
patterns_t0=$SECONDS
wine_run 300 "$win/tests/windows/host_patterns_dll.exe" "$dll" "$media/anne_helene.jpg" "$media/messi5.jpg" \
  2>"$out/host_patterns.log" | tr -d '\r' >"$out/host_patterns.txt" || failed=1
sed 's/^/   /' "$out/host_patterns.txt"
echo "   $((SECONDS - patterns_t0)) s"
grep -q "GL .*llvmpipe" "$out/host_patterns.txt" || { echo "   FAIL: host_patterns_dll did not run on llvmpipe" >&2; failed=1; }
[ "$failed" = 0 ] || { tr -d '\r' <"$out/host_patterns.log" >&2; echo "==> windows: FAILED" >&2; exit 1; }
step "passed"
