#!/usr/bin/python3
"""Compares two RGBA pictures channel by channel.

Prints the largest difference (in 1/255 steps), how many channel values differ
at all and how many by more than the tolerance, and the first pixel beyond it.
Exit status 1 when the sizes differ or any value is beyond the tolerance.
"""
import argparse
import sys

import numpy as np
from PIL import Image


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("reference")
    ap.add_argument("candidate")
    ap.add_argument("--tolerance", type=int, default=1, help="largest allowed difference per channel, in 1/255")
    ap.add_argument("--label", default="")
    a = ap.parse_args()
    ref = np.asarray(Image.open(a.reference).convert("RGBA"), dtype=np.int16)
    cand = np.asarray(Image.open(a.candidate).convert("RGBA"), dtype=np.int16)
    name = a.label or a.candidate
    if ref.shape != cand.shape:
        print(f"   FAIL {name}: size {cand.shape[1]}x{cand.shape[0]}, expected {ref.shape[1]}x{ref.shape[0]}")
        return 1
    diff = np.abs(ref - cand)
    worst = int(diff.max())
    differing = int((diff > 0).sum())
    beyond = diff > a.tolerance
    h, w = ref.shape[:2]
    summary = (f"{name}: {w}x{h}, max diff {worst}/255, {differing} of {diff.size} channel values differ, "
               f"{int(beyond.sum())} beyond {a.tolerance}/255")
    if beyond.any():
        y, x, ch = (int(v) for v in np.argwhere(beyond)[0])
        print(f"   FAIL {summary}; first at x={x} y={y} (row 0 at the top) channel {'RGBA'[ch]}: "
              f"{int(ref[y, x, ch])} vs {int(cand[y, x, ch])}")
        return 1
    print(f"   ok   {summary}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
