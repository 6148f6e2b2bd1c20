#!/usr/bin/env bash
# The GL, end-to-end, trace, allocation, GLSL and host-contract suites, the
# fuzzer's replay and the short soak a second time, on a second GL
# implementation: Mesa's zink (OpenGL on Vulkan) over lavapipe. Its shaders go
# through another compiler path (GLSL to SPIR-V) and its fences signal later
# than llvmpipe's, so a test that relies on how fast one driver finishes work
# fails here.
#   bash scripts/test-zink.sh [BUILD_DIR]   (default build/default, already built)
# The soak runs with zink's uniform inlining off: on a CPU Vulkan driver zink
# compiles and keeps one shader variant per distinct set of uniform values, so
# a show whose controls move every few frames grows the driver's cache without
# bound (about 25 MiB per 1000 frames here), which would hide the plugin's own
# memory. Drivers for real GPUs do not inline uniforms.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}

runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"
export MESA_LOADER_DRIVER_OVERRIDE=zink LIBGL_ALWAYS_SOFTWARE=1 XDG_RUNTIME_DIR=$runtime

# The suites must really run on zink, not fall back to llvmpipe. When zink
# cannot start, one line says why: the driver's or fxhost's first error.
fxhost=$build/tools/fxhost/fxhost
if [ ! -x "$fxhost" ]; then
  echo "   FAIL: zink could not be tried: no $fxhost (build $build first)" >&2
  exit 1
fi
probe=$("$fxhost" info "$build/src/VJZorvFX_Pinprint.so" --gl-debug 2>&1 >/dev/null) || true
renderer=$(printf '%s\n' "$probe" | sed -n 's/^fxhost: GL //p')
echo "==> zink: ${renderer:-no GL context} ($(date +%T))"
case "$renderer" in
  *zink*) ;;
  "")
    reason=$(printf '%s\n' "$probe" | grep -m1 -iE 'error|fail|not found|no such' || true)
    echo "   FAIL: zink could not start: ${reason:-fxhost printed nothing} (zink runs on a Vulkan driver: mesa-vulkan-drivers)" >&2
    exit 1 ;;
  *) echo "   FAIL: the GL driver is $renderer, not zink (install mesa-vulkan-drivers)" >&2; exit 1 ;;
esac

ctest --test-dir "$build" -j"$(nproc)" --output-on-failure \
  -R '^(pinprint_gl_tests|pinprint_e2e_tests(\..*)?|pinprint_trace_tests|pinprint_alloc_tests|pinprint_glsl_tests|host_contract|plugmain_replay)$'
ZINK_INLINE_UNIFORMS=false ctest --test-dir "$build" -j1 --output-on-failure -R '^soak_short$'
echo "==> zink: passed ($(date +%T))"
