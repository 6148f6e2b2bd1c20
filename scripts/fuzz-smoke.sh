#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan + UBSan; only the fuzz targets
# and what they link), fuzzes the plugin's entry point driven as a host
# (plugmain_fuzz) for a fixed time from its seed corpus, and replays the seeds
# of fxhost's command line and picture decoding (fxhost_cli_fuzz) without
# mutating them (see below). Any sanitizer report or oracle failure fails the
# script; the input that caused it is kept in build/fuzz/artifacts/. At its
# end plugmain_fuzz prints its calls, frames, log lines per text and the
# faults its inputs reached per kind. Longer runs of both builds:
# scripts/fuzz-long.sh.
#   PINPRINT_FUZZ_SECONDS_PLUGMAIN: seconds of plugmain_fuzz (default 100)
#   PINPRINT_FUZZ_JOBS: build jobs (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${PINPRINT_FUZZ_JOBS:-$(nproc)}

echo "==> fuzz: configure and build ($(date +%T))"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs"

artifacts=build/fuzz/artifacts
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$artifacts"

run() {
  local target=$1 seconds=$2
  shift 2
  # New inputs go to the scratch folder (the first one named); the seeds in
  # the repository are only read.
  mkdir -p "$scratch/$target"
  echo "==> fuzz: $target for ${seconds} s ($(date +%T))"
  "build/fuzz/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts/${target}-" "$@" "$scratch/$target" "tests/fuzz/corpus/$target"
}

# An input of up to 64 calls takes about a second on llvmpipe under ASan
# (shader compiles dominate); on a busy machine up to 20 s were seen.
run plugmain "${PINPRINT_FUZZ_SECONDS_PLUGMAIN:-100}" -timeout=60 -max_len=2048
# fxhost's picture decoder (Debian's stb_image) still has an open fault that
# random mutation finds within minutes (an out-of-bounds read on corrupt JPEG
# Huffman codes, reproducers in tests/fuzz/known): CI replays the seeds and
# the kept reproducers of the fixed faults instead of mutating. Longer runs by
# hand as in the README.
echo "==> fuzz: fxhost_cli replays its corpus ($(date +%T))"
build/fuzz/tests/fuzz/fxhost_cli_fuzz -runs=0 -timeout=10 -artifact_prefix="$artifacts/fxhost_cli-" \
  tests/fuzz/corpus/fxhost_cli
echo "==> fuzz: no findings ($(date +%T))"
