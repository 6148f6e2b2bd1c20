#!/usr/bin/env bash
# The plugin and its network engine on CPUs without AVX-512, emulated by
# Debian's qemu-user (qemu-x86_64 -cpu MODEL):
#   qemu64   SSE2/SSE3 only        expected width: sse
#   Nehalem  SSE4.2, no AVX        expected width: sse
#   Haswell  AVX2, no AVX-512      expected width: avx2
#  1. the static check of the per-width units (scripts/check-isa-units.sh);
#  2. nnrun on all four networks (and person-wide with PINPRINT_NN_ISA=scalar):
#     each run must finish, name the width the engine chose, which must be the
#     one expected for that CPU, and write outputs byte-identical to the
#     native run (every width gives the same bytes);
#  3. fxhost render of a photograph with "Person=AI Person", --realtime and
#     enough frames for an analysis result to arrive: the last frame must be
#     byte-identical to the native render. The picture is still, so once a
#     result has arrived every later analysis gives the same mask and record
#     and the last frame no longer depends on when it arrived; the script
#     checks that it did arrive (the last frame differs from a one-frame
#     render, which no analysis can reach).
# Mesa's llvmpipe compiles its shaders for the CPU it sees, and its pictures
# differ between these CPUs by itself (with "Whole Frame", no network: up to
# 68/255 at 320x180). GALLIUM_OVERRIDE_CPU_CAPS=sse2 makes llvmpipe generate
# the same SSE2 code on every CPU, native included; it does not touch the
# plugin's own CPU detection. Mesa's shader disk cache is off so that no
# emulated run reuses code compiled for another CPU.
#
#   scripts/test-cpus.sh [BUILD_DIR]     (default: build/default, built if needed)
#
# PINPRINT_CPUS=0 skips the whole check. Outputs and logs stay in BUILD_DIR/cpus.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "${PINPRINT_CPUS:-1}" = 0 ]; then
  echo "==> cpus: SKIPPED (PINPRINT_CPUS=0)"
  exit 0
fi
t0=$SECONDS
step() { echo "==> cpus: $* ($((SECONDS - t0)) s)"; }
die() { echo "   FAIL: $*" >&2; echo "==> cpus: FAILED" >&2; exit 1; }

build=${1:-build/default}
qemu=$(command -v qemu-x86_64) || die "qemu-x86_64 not found: install qemu-user (scripts/install-deps.sh)"
cpus=("qemu64:sse" "Nehalem:sse" "Haswell:avx2")

step "build ($build)"
[ -f "$build/CMakeCache.txt" ] || cmake --preset default >/dev/null
cmake --build "$build" -j"$(nproc)" --target nnrun fxhost VJZorvFX_Pinprint >/dev/null
nnrun=$root/$build/tools/nnrun/nnrun
fxhost=$root/$build/tools/fxhost/fxhost
plugin=$root/$build/src/VJZorvFX_Pinprint.so

bash scripts/check-isa-units.sh "$build"

bash scripts/fetch-media.sh >/dev/null
media=$root/.cache/media
photo=$media/anne_helene.jpg

out=$root/$build/cpus
rm -rf "$out"
mkdir -p "$out"
ulimit -c 0  # a crash under qemu must not leave a core file behind
export GALLIUM_OVERRIDE_CPU_CAPS=sse2 MESA_SHADER_CACHE_DISABLE=true

# Runs nnrun (natively when cpu is "native"), checks the width it names and
# compares its outputs with the native ones.
nn_case() {
  local cpu=$1 want=$2 model=$3 forced=${4:-} label prefix line got f
  label=$model${forced:+ (PINPRINT_NN_ISA=$forced)}
  prefix=$out/nn-$model-$cpu${forced:+-$forced}
  local cmd=("$nnrun" run "$model" "$photo" "$prefix")
  [ "$cpu" = native ] || cmd=("$qemu" -cpu "$cpu" "${cmd[@]}")
  [ -z "$forced" ] || cmd=(env PINPRINT_NN_ISA="$forced" "${cmd[@]}")
  if ! "${cmd[@]}" >"$prefix.log" 2>&1; then
    sed 's/^/      /' "$prefix.log" >&2
    die "$cpu: nnrun run $label did not finish"
  fi
  line=$(sed -n 's/^isa: //p' "$prefix.log")
  got=${line:-?}
  [ "$want" = any ] || [ "$got" = "$want" ] || die "$cpu: nnrun run $label used width '$got', expected $want"
  if [ "$cpu" != native ]; then
    for f in "$out/nn-$model-native".*.f32; do
      cmp -s "$f" "$prefix${f#"$out/nn-$model-native"}" || die "$cpu: $label output $(basename "$f") differs from the native run"
    done
  fi
  echo "$got"
}

render() {  # render CPU OUT FRAMES [options...]
  local cpu=$1 png=$2 frames=$3
  shift 3
  local cmd=("$fxhost" render "$plugin" --in "$photo" --out "$png" --size 320x180 --set "Person=AI Person"
             --fps 2 --frames "$frames" --only-last "$@")
  [ "$cpu" = native ] || cmd=("$qemu" -cpu "$cpu" "${cmd[@]}")
  "${cmd[@]}" >"${png%.png}.log" 2>&1
}

step "native references"
native_isa=$(nn_case native any person-wide)
for model in face person-square depth; do nn_case native any "$model" >/dev/null; done
echo "   native CPU: nnrun width $native_isa"
render native "$out/fx-native-first.png" 1 || die "native fxhost render (1 frame) failed"
frames=8
render native "$out/fx-native.png" "$frames" --realtime || die "native fxhost render failed"
cmp -s "$out/fx-native.png" "$out/fx-native-first.png" &&
  die "native render: no analysis result arrived within $frames frames"

for entry in "${cpus[@]}"; do
  cpu=${entry%%:*}
  want=${entry#*:}
  step "$cpu (qemu-x86_64 -cpu $cpu)"
  s=$SECONDS
  widths=""
  for model in face person-wide person-square depth; do
    widths+=" $model=$(nn_case "$cpu" "$want" "$model")"
  done
  scalar=$(nn_case "$cpu" scalar person-wide scalar)
  echo "   nnrun: width$widths; PINPRINT_NN_ISA=scalar person-wide=$scalar; all outputs identical to native ($((SECONDS - s)) s)"
  s=$SECONDS
  png=$out/fx-$cpu.png
  n=$frames
  for attempt in 1 2; do
    if ! render "$cpu" "$png" "$n" --realtime; then
      sed 's/^/      /' "${png%.png}.log" | grep -v "TCG doesn't support" >&2
      die "$cpu: fxhost render did not finish"
    fi
    # Slower than expected: no result before the last frame. Once more, longer.
    cmp -s "$png" "$out/fx-native-first.png" || break
    [ "$attempt" = 1 ] || die "$cpu: no analysis result arrived within $n frames"
    echo "   fxhost: no analysis result within $n frames; again with $((n * 3))"
    n=$((n * 3))
  done
  if ! cmp -s "$out/fx-native.png" "$png"; then
    /usr/bin/python3 scripts/compare-images.py --tolerance 0 --label "$cpu" "$out/fx-native.png" "$png" >&2 || true
    die "$cpu: fxhost render differs from the native render"
  fi
  echo "   fxhost render (AI Person, $n frames, --realtime): identical to native ($((SECONDS - s)) s)"
done
step "passed"
