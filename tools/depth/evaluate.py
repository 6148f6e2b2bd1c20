"""Scores and pictures of a depth checkpoint.

    python3 evaluate.py [CKPT] [--photos DIR] [--panel OUT.png]

Prints the held-out synthetic scores at 224 x 224 (abs-rel and delta < 1.25 per
image after median scaling, sky excluded; a constant prediction for scale) and,
for each photograph in DIR, the mean output in five horizontal bands from top
to bottom (in metres, through the target's inverse). The panel shows each
photograph squeezed to 224 x 224 as the worker sees it, next to the output
mapped the way the worker maps it (2 % / 98 % points, brighter = nearer).
"""
import argparse
import glob
import os

import numpy as np
import torch
from PIL import Image

import common
import people
from depthnet import DepthNet

ap = argparse.ArgumentParser()
ap.add_argument("ckpt", nargs="?", default=os.path.join(common.CKPT, "depth_model.pt"))
ap.add_argument("--val", default="val224.npz")
ap.add_argument("--photos", default=people.JUDGE_DIR)
ap.add_argument("--panel", default=os.path.join(common.WORK, "photos_panel.png"))
args = ap.parse_args()
torch.set_num_threads(2)

saved = torch.load(args.ckpt)
net = DepthNet(norm=True)
net.load_state_dict(saved["model"])
net.eval()
print("checkpoint %s, step %d" % (args.ckpt, saved.get("step", -1)))

vx, vy = common.load_shards(common.shards(args.val))
s = common.evaluate(net, vx, vy)
print("synthetic held-out at 224 (%d images): abs-rel %.3f, delta<1.25 %.3f; constant: %.3f / %.3f" % (
    s["images"], s["abs_rel"], s["delta1"], s["const_abs_rel"], s["const_delta1"]))


def worker_mapping(v):
    """The depth worker's bytes for one output plane (no smoothing: a first frame)."""
    flat = np.sort(v.ravel())
    lo, hi = flat[int(0.02 * flat.size)], flat[int(0.98 * flat.size)]
    hi = max(lo + 0.3, hi)
    t = np.clip((hi - v) / (hi - lo), 0, 1)
    return np.floor(255 * t + 0.5).astype(np.uint8)


for which in ("judge", "heldout", "train"):
    if which == "judge" and not os.path.isdir(people.JUDGE_DIR):
        continue
    px, pm, names = people.cached(which)
    with torch.no_grad():
        out = common.target_to_depth(net(common.to_input(px))[:, 0].numpy())
    print("people (%s): person nearer than the rest in %s" % (which, people.score(net, px, pm)))
    for n, o, m in zip(names, out, pm):
        c = people.person_nearer(o, m)
        print("  %-48s %s" % (n, "no person found" if c is None else
                                 "median inside %.2f m, outside %.2f m%s" % (c[0], c[1], "" if c[0] < c[1] else "  FAR")))

rows = []
for path in sorted(glob.glob(os.path.join(args.photos, "*.jpg")) + glob.glob(os.path.join(args.photos, "*.png"))):
    img = np.asarray(Image.open(path).convert("RGB").resize((224, 224), Image.BILINEAR))
    with torch.no_grad():
        out = net(common.to_input(img[None]))[0, 0].numpy()
    bands = [float(common.target_to_depth(b.mean())) for b in np.array_split(out, 5, axis=0)]
    print("%-48s bands top->bottom (m): %s" % (os.path.basename(path), " ".join("%.1f" % b for b in bands)))
    grey = worker_mapping(out)
    rows.append(np.concatenate([img, np.repeat(grey[..., None], 3, 2)], 1))
if rows:
    Image.fromarray(np.concatenate(rows, 0)).save(args.panel)
    print("panel:", args.panel)
