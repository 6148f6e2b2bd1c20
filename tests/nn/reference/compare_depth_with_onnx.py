#!/usr/bin/env python3
"""Runs our executor (through nnrun) and ONNX Runtime on the depth estimator
with the same trained weights and the same inputs made from real photographs,
and requires them to agree.

    compare_depth_with_onnx.py --nnrun PATH --weights DEPTH.f16 --ort DIR
                               --media DIR --work DIR [--node PATH]

The ONNX graph is built here at run time from the half block (depth_onnx.py),
so it always carries the weights that the embedded table was generated from;
ONNX Runtime runs it through node (DIR/run_onnx.js with DIR/node_modules from
`npm ci` in DIR). Inputs are made once and written as raw float32 for both
sides: the photograph resized to 224 x 224 over the whole picture (aspect
ratio not kept) by the nearest sample at each pixel centre, RGB, row 0 at the
top, v / 255. nnrun takes them as NHWC, ONNX Runtime as NCHW.

Tolerance, per photograph: every output value must satisfy
    |ours - onnx| <= TOLERANCE * max(max |onnx|, FLOOR)
that is, relative to the largest output of that photograph (the depth worker
maps the output linearly between its 2 % and 98 % points, so an error counts
against the output's range, not against each value). FLOOR keeps the bound
meaningful for an output that is zero everywhere.

Exit status: 0 all within tolerance, 1 a mismatch or a tool failure, 77 when
the photographs, the python onnx package, node or ONNX Runtime are not
present (the test is then skipped; in CI, with CI set, their absence fails
it instead).
"""
import argparse
import os
import shutil
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare_with_reference import load_rgb, sample  # noqa: E402
from prerequisite import missing  # noqa: E402

TOLERANCE = 1e-4
FLOOR = 1e-6
SIZE = 224
PHOTOS = ["anne_helene.jpg", "bar55.jpg", "grand_canyon_3.jpg", "messi5.jpg"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nnrun", required=True)
    ap.add_argument("--weights", required=True, help="the half block behind the embedded depth table")
    ap.add_argument("--ort", required=True, help="folder with run_onnx.js and its node_modules")
    ap.add_argument("--media", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--node", default=shutil.which("node") or "node")
    ap.add_argument("--tolerance", type=float, default=TOLERANCE)
    args = ap.parse_args()

    for photo in PHOTOS:
        if not os.path.exists(os.path.join(args.media, photo)):
            return missing("photograph %s not found in %s" % (photo, args.media))
    try:
        import depth_onnx
    except ImportError as e:
        return missing("python onnx package missing (%s); install Debian's python3-onnx" % e)
    if not shutil.which(args.node):
        return missing("node not found (%s)" % args.node)
    if not os.path.isdir(os.path.join(args.ort, "node_modules", "onnxruntime-node")):
        return missing("onnxruntime-node not installed in %s; run `ONNXRUNTIME_NODE_INSTALL=skip npm ci` there"
                    % args.ort)
    os.makedirs(args.work, exist_ok=True)

    onnx_path = os.path.join(args.work, "depth.onnx")
    try:
        depth_onnx.onnx.save(depth_onnx.build(args.weights), onnx_path)
    except (OSError, ValueError) as e:
        print("FAIL no ONNX graph from %s: %s" % (args.weights, e))
        return 1

    cases = []
    for index, photo in enumerate(PHOTOS):
        name = "%02d_depth_%s" % (index, os.path.splitext(photo)[0])
        pixels = sample(load_rgb(os.path.join(args.media, photo)), SIZE, SIZE, None)
        x = pixels.astype(np.float32) / np.float32(255.0)                 # 224 x 224 x 3
        base = os.path.join(args.work, name)
        x.astype("<f4").tofile(base + ".nhwc.f32")
        x.transpose(2, 0, 1).astype("<f4").tofile(base + ".nchw.f32")
        for stale in (base + ".onnx_out.f32", base + ".nn.0.f32"):
            if os.path.exists(stale):
                os.remove(stale)
        cases.append((name, base))

    ort_args = [args.node, os.path.join(args.ort, "run_onnx.js"), onnx_path]
    for _, base in cases:
        ort_args += [base + ".nchw.f32", base + ".onnx_out.f32"]
    proc = subprocess.run(ort_args, capture_output=True, text=True)
    if proc.returncode != 0:
        print("FAIL onnx runtime exited %d: %s" % (proc.returncode, proc.stderr.strip()))
        return 1

    failures = 0
    for name, base in cases:
        proc = subprocess.run([args.nnrun, "run", "depth", base + ".nhwc.f32", base + ".nn"],
                              capture_output=True, text=True)
        if proc.returncode != 0:
            print("FAIL %s: nnrun exited %d: %s" % (name, proc.returncode, proc.stderr.strip()))
            failures += 1
            continue
        ref = np.fromfile(base + ".onnx_out.f32", dtype="<f4").astype(np.float64)
        got = np.fromfile(base + ".nn.0.f32", dtype="<f4").astype(np.float64)
        if got.size != SIZE * SIZE or ref.size != SIZE * SIZE:
            print("FAIL %s: %d values from nnrun, %d from onnx runtime, expected %d"
                  % (name, got.size, ref.size, SIZE * SIZE))
            failures += 1
            continue
        scale = max(float(np.abs(ref).max()), FLOOR)
        bound = args.tolerance * scale
        diff = np.abs(got - ref)
        diff[~np.isfinite(got)] = np.inf
        at = int(np.argmax(diff))
        status = "ok  "
        if not diff[at] <= bound:
            failures += 1
            status = "FAIL"
            first = int(np.argmax(diff > bound))
            print("     first mismatch at row %d, column %d: ours %.9g, onnx %.9g"
                  % (first // SIZE, first % SIZE, got[first], ref[first]))
        print("%s %s: max |ours - onnx| = %.3g (%.3g of the largest output %.4g) at row %d, column %d;"
              " output range %.4g..%.4g" % (status, name, diff[at], diff[at] / scale, scale, at // SIZE,
                                            at % SIZE, ref.min(), ref.max()))
    print("tolerance %g of each photograph's largest output, %d failure(s)" % (args.tolerance, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
