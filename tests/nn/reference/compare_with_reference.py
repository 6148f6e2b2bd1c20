#!/usr/bin/env python3
"""Runs our executor (through the nnrun tool) and the float64 TFLite reference
on the same inputs made from real photographs, and requires every output value
to agree within a fixed absolute tolerance.

    compare_with_reference.py --nnrun PATH --node-modules DIR --media DIR --work DIR

Inputs are made here, once, and written as raw little-endian float32 NHWC so
both sides read identical numbers:
  * pixels: RGB, row 0 at the top of the picture;
  * resizing: nearest sample at each target pixel's centre, source position
    floor((i + 0.5) * source_size / target_size) per axis, over the whole photo
    (aspect ratio not kept) or over a square face box for the face detector;
  * values: person v * 0.003921569, face v * 0.007843138 - 1, in float32.

Exit status: 0 all within tolerance, 1 a mismatch or a tool failure, 77 when
the npm packages or photographs are not present (the test is then skipped;
in CI, with CI set, their absence fails it instead).
"""
import argparse
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tflite_graph import Graph  # noqa: E402
import tflite_reference  # noqa: E402
from prerequisite import missing  # noqa: E402

TOLERANCE = 1e-4

# Model name as nnrun knows it, TFLite source, input rows and columns, value mapping.
MODELS = {
    "person_wide": ("@mediapipe/selfie_segmentation/selfie_segmentation_landscape.tflite", 144, 256, "unit"),
    "person_square": ("@mediapipe/selfie_segmentation/selfie_segmentation.tflite", 256, 256, "unit"),
    "face": ("@mediapipe/face_detection/face_detection_short_range.tflite", 128, 128, "signed"),
}

# (model, photo, box as left, top, size in source pixels or None for the whole photo)
CASES = [
    ("person_wide", "anne_helene.jpg", None),
    ("person_wide", "messi5.jpg", None),
    ("person_wide", "bar55.jpg", None),
    ("person_square", "anne_helene.jpg", None),
    ("person_square", "messi5.jpg", None),
    ("person_square", "bar55.jpg", None),
    ("face", "anne_helene.jpg", (95, 95, 180)),
    ("face", "bar55.jpg", (190, 150, 240)),   # woman in front
    ("face", "bar55.jpg", (290, 90, 240)),    # man in front
    ("face", "messi5.jpg", (189, 42, 96)),
]


def load_rgb(path):
    from PIL import Image  # Debian python3-pil
    with Image.open(path) as im:
        return np.asarray(im.convert("RGB"), dtype=np.uint8)


def sample(rgb, rows, cols, box):
    if box is None:
        left, top, width, height = 0, 0, rgb.shape[1], rgb.shape[0]
    else:
        left, top, width, height = box[0], box[1], box[2], box[2]
    sy = top + (np.arange(rows) * 2 + 1) * height // (2 * rows)
    sx = left + (np.arange(cols) * 2 + 1) * width // (2 * cols)
    return rgb[np.clip(sy, 0, rgb.shape[0] - 1)][:, np.clip(sx, 0, rgb.shape[1] - 1)]


def to_input(pixels, mapping):
    v = pixels.astype(np.float32)
    if mapping == "unit":
        return v * np.float32(0.003921569)
    return v * np.float32(0.007843138) - np.float32(1.0)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--nnrun", required=True)
    ap.add_argument("--node-modules", required=True)
    ap.add_argument("--media", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--tolerance", type=float, default=TOLERANCE)
    args = ap.parse_args()

    for rel, _, _, _ in MODELS.values():
        if not os.path.exists(os.path.join(args.node_modules, rel)):
            return missing("%s not found; run `npm ci` at the repository root" % rel)
    for _, photo, _ in CASES:
        if not os.path.exists(os.path.join(args.media, photo)):
            return missing("photograph %s not found in %s" % (photo, args.media))
    os.makedirs(args.work, exist_ok=True)

    graphs = {}
    failures = 0
    worst = {}
    for index, (model, photo, box) in enumerate(CASES):
        rel, rows, cols, mapping = MODELS[model]
        if model not in graphs:
            graphs[model] = Graph(os.path.join(args.node_modules, rel))
        name = "%02d_%s_%s" % (index, model, os.path.splitext(photo)[0])
        x = to_input(sample(load_rgb(os.path.join(args.media, photo)), rows, cols, box), mapping)
        in_path = os.path.join(args.work, name + ".in.f32")
        x.astype("<f4").tofile(in_path)

        expected = tflite_reference.run(graphs[model], x)
        prefix = os.path.join(args.work, name + ".nn")
        for k in range(len(expected)):
            if os.path.exists("%s.%d.f32" % (prefix, k)):
                os.remove("%s.%d.f32" % (prefix, k))
        proc = subprocess.run([args.nnrun, "run", model, in_path, prefix], capture_output=True, text=True)
        if proc.returncode != 0:
            print("FAIL %s: nnrun exited %d: %s" % (name, proc.returncode, proc.stderr.strip()))
            failures += 1
            continue
        for k, ref in enumerate(expected):
            got = np.fromfile("%s.%d.f32" % (prefix, k), dtype="<f4").astype(np.float64)
            ref = ref.reshape(-1)
            if got.size != ref.size:
                print("FAIL %s output %d: %d values, reference has %d" % (name, k, got.size, ref.size))
                failures += 1
                continue
            diff = np.abs(got - ref)
            diff[np.isnan(got)] = np.inf
            at = int(np.argmax(diff))
            worst[(model, k)] = max(worst.get((model, k), 0.0), float(diff[at]))
            status = "ok  "
            if diff[at] > args.tolerance:
                failures += 1
                status = "FAIL"
                first = int(np.argmax(diff > args.tolerance))
                print("     first mismatch at flat index %d: ours %.9g, reference %.9g"
                      % (first, got[first], ref[first]))
            print("%s %s output %d: max |ours - reference| = %.3g at flat index %d (ours %.9g, reference %.9g)"
                  % (status, name, k, diff[at], at, got[at], ref[at]))
    for (model, k), d in sorted(worst.items()):
        print("worst %s output %d: %.3g" % (model, k, d))
    print("tolerance %g, %d failure(s)" % (args.tolerance, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
