#!/usr/bin/env bash
# Our single-threaded NeuralNet::run against ONNX Runtime (CPU, one intra-op
# thread) on the same networks, measured back to back in one invocation.
#
#   bench/compare_ort.sh [NNRUN] [RUNS] [ROUNDS]
#
# NNRUN defaults to build/release/tools/nnrun/nnrun, RUNS to 300, ROUNDS to 3.
# PINPRINT_NN_ISA=scalar|sse|avx2|avx512 pins our width (nnrun reads it; the
# isa column shows the width that ran); ONNX Runtime always runs its best.
# Each round times RUNS runs of ours and then RUNS of ONNX Runtime; the
# figures are the median over the rounds of each round's median (alternating
# rounds keep a passing load on a shared machine from favouring either side).
# Prints one line per model with both medians and the ratio ours/ORT (target
# <= 0.9), and the per-round medians. The depth network joins with the ONNX
# graph that its reference test builds from models/depth_weights.f16
# (tests/nn/reference/depth_onnx.py with python3-onnx; PINPRINT_PYTHON picks
# the interpreter, default Debian's), or with the file that
# PINPRINT_DEPTH_ONNX names (e.g. tools/depth/export.py --onnx); nnrun must
# carry the same trained block.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
nnrun="${1:-$here/../build/release/tools/nnrun/nnrun}"
runs="${2:-300}"
rounds="${3:-3}"
ort_src="${PINPRINT_ORT_DIR:-$here/../../shared/bench/ort}"  # the team's shared folder beside the checkout

[[ -x "$nnrun" ]] || { echo "compare_ort: nnrun not found at $nnrun (build the release preset)" >&2; exit 1; }
[[ -f "$ort_src/run_ort.js" ]] || { echo "compare_ort: no ONNX Runtime runner in $ort_src" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$ort_src"/. "$work"/
(cd "$work" && ONNXRUNTIME_NODE_INSTALL=skip npm ci --silent >/dev/null 2>&1) \
  || { echo "compare_ort: npm ci failed in $work" >&2; exit 1; }

median_of() { sed -n 's/.*"median_ms": *\([0-9.]*\).*/\1/p' | head -n 1; }

median_list() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

pairs=(face:face_detection_short_range.onnx
       person-wide:selfie_segmentation_landscape.onnx
       person-square:selfie_segmentation.onnx)
if [[ -n "${PINPRINT_DEPTH_ONNX:-}" ]]; then
  [[ -f "$PINPRINT_DEPTH_ONNX" ]] || { echo "compare_ort: no file $PINPRINT_DEPTH_ONNX" >&2; exit 1; }
  cp "$PINPRINT_DEPTH_ONNX" "$work/depth.onnx"
  pairs+=(depth:depth.onnx)
elif "${PINPRINT_PYTHON:-/usr/bin/python3}" "$here/../tests/nn/reference/depth_onnx.py" \
    "$here/../models/depth_weights.f16" "$work/depth.onnx" >/dev/null 2>&1; then
  pairs+=(depth:depth.onnx)
else
  echo "compare_ort: depth left out (no ONNX graph: python3-onnx missing?)" >&2
fi

printf '%-14s %-8s %10s %10s %7s   %s\n' model isa ours_ms ort_ms ratio "rounds (ours/ort)"
for pair in "${pairs[@]}"; do
  name="${pair%%:*}"; onnx="${pair#*:}"
  ours_all=""; ort_all=""; detail=""; isa=""
  for ((r = 0; r < rounds; r++)); do
    ours_json="$("$nnrun" bench "$name" "$runs")"
    ort_json="$(cd "$work" && node run_ort.js bench "$onnx" "$runs" 30 | grep '"1 thread"')"
    o="$(median_of <<<"$ours_json")"; t="$(median_of <<<"$ort_json")"
    isa="$(sed -n 's/.*"isa": *"\([a-z0-9]*\)".*/\1/p' <<<"$ours_json")"
    ours_all+=" $o"; ort_all+=" $t"; detail+=" $o/$t"
  done
  ours="$(median_list <<<"$ours_all")"
  ort="$(median_list <<<"$ort_all")"
  ratio="$(awk -v a="$ours" -v b="$ort" 'BEGIN { printf "%.2f", a / b }')"
  printf '%-14s %-8s %10.3f %10.3f %7s  %s\n' "$name" "$isa" "$ours" "$ort" "$ratio" "$detail"
done
