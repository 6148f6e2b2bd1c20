"""Photographs of people with the person mask of our own segmenter.

Two sets, each cached in $DEPTH_WORK as an .npz of 224 x 224 pictures (squeezed
like the depth worker sees a frame) and masks at the same size:

* "train": people photographs from Debian packages (setup.sh unpacks them),
  used by train.py's ranking loss. They are kept out of synth.py's textures.
* "judge": the photographs of people we judge the network on (.cache/media,
  where scripts/fetch-media.sh puts them). Never trained on.
* "heldout": more people photographs from the same Debian packages, never
  trained on (siblings of judged photographs, a grey studio photograph, a
  cut-out on white), judged like the "judge" set.

The mask is the square person network's output, run through nnrun (the
executor the plugin uses) on the picture squeezed to 256 x 256, then resized
to 224 x 224. `person_nearer` is the check we quote: median depth inside the
mask (> 0.5) below the median outside it.

    python3 people.py [--nnrun PATH]          # builds the caches, prints the sets
    python3 people.py --shipped [--nnrun PATH]
        # the check on the network built into nnrun (kDepthModel as shipped)
"""
import argparse
import glob
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image, ImageOps

import common

SIDE = 224
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DEBS = os.path.join(common.WORK, "debs")
# Relative to DEBS: "x" holds the unpacked binary packages, "dlib-faces" the
# example photographs of dlib's source package (setup.sh fetches both).
TRAIN_GLOBS = [
    "x/usr/share/kphotoalbum/demo/cold_water.jpg",
    "x/usr/share/kphotoalbum/demo/jesper*.jpg",
    "x/usr/share/kphotoalbum/demo/new_wave_*.jpg",
    "x/usr/share/kphotoalbum/demo/pool*.jpg",
    "x/usr/share/kphotoalbum/demo/qt-logo.jpg",
    "x/usr/share/kphotoalbum/demo/wayne.jpg",
    "x/usr/share/doc/opencv-doc/examples/data/basketball*.png",
    "dlib-faces/2007_007763.jpg",
    "dlib-faces/2008_001322.jpg",
    "dlib-faces/2008_002470.jpg",
    "dlib-faces/2008_002506.jpg",
    "dlib-faces/2008_004176.jpg",
    "dlib-faces/2009_004587.jpg",
    "dlib-faces/Tom_Cruise_avp_2014_4.jpg",
]
HELDOUT_GLOBS = [
    "x/usr/share/kphotoalbum/demo/grand_canyon_[12].jpg",
    "x/usr/share/kphotoalbum/demo/bar55_2.jpg",
    "x/usr/lib/python3/dist-packages/skimage/data/camera.png",
    "x/usr/share/tuxpaint/stamps/people/fireman200b.png",
    "dlib-faces/2008_001009.jpg",
    "dlib-faces/2008_002079.jpg",
    "dlib-faces/2008_007676.jpg",
]
JUDGE_DIR = os.path.join(ROOT, ".cache", "media")
JUDGE_NAMES = ["anne_helene.jpg", "astronaut.png", "bar55.jpg", "messi5.jpg", "fireman240a.png"]
DEFAULT_NNRUN = os.path.join(ROOT, "build", "default", "tools", "nnrun", "nnrun")


def load_photo(path):
    """RGB bytes upright (EXIF orientation applied); transparent pixels on white."""
    im = ImageOps.exif_transpose(Image.open(path))
    if im.mode in ("RGBA", "LA", "P"):
        im = im.convert("RGBA")
        back = Image.new("RGBA", im.size, (255, 255, 255, 255))
        im = Image.alpha_composite(back, im)
    return im.convert("RGB")


def person_mask(nnrun, im):
    """Our square person network's output for `im`, at SIDE x SIDE."""
    x = np.asarray(im.resize((256, 256), Image.BILINEAR), np.float32) * np.float32(0.003921569)
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.f32")
        x.astype("<f4").tofile(src)
        subprocess.run([nnrun, "run", "person-square", src, os.path.join(tmp, "out")], check=True,
                       stdout=subprocess.DEVNULL)
        m = np.fromfile(os.path.join(tmp, "out.0.f32"), "<f4").reshape(256, 256)
    return np.asarray(Image.fromarray(m).resize((SIDE, SIDE), Image.BILINEAR), np.float32)


def build(paths, nnrun):
    if not paths:
        sys.exit("people.py: none of the set's photographs under %s/debs: run tools/depth/setup.sh first"
                 % os.path.normpath(common.WORK))
    images, masks, names = [], [], []
    for p in paths:
        im = load_photo(p)
        images.append(np.asarray(im.resize((SIDE, SIDE), Image.BILINEAR), np.uint8))
        masks.append(person_mask(nnrun, im))
        names.append(os.path.basename(p))
    return np.stack(images), np.stack(masks), np.array(names)


def unpacked(globs):
    files = []
    for g in globs:
        files += sorted(glob.glob(os.path.join(DEBS, g)))
    return files


def train_paths():
    return unpacked(TRAIN_GLOBS)


def judge_paths():
    missing = [n for n in JUDGE_NAMES if not os.path.exists(os.path.join(JUDGE_DIR, n))]
    if missing:
        sys.exit("people.py: %s not in %s: run scripts/fetch-media.sh (from the project root) first"
                 % (", ".join(missing), os.path.normpath(JUDGE_DIR)))
    return [os.path.join(JUDGE_DIR, n) for n in JUDGE_NAMES]


def cached(which, nnrun=DEFAULT_NNRUN):
    """(images, masks, names) of the set, built on first use."""
    path = os.path.join(common.WORK, "people_%s.npz" % which)
    if not os.path.exists(path):
        if not os.path.exists(nnrun):
            sys.exit("people.py: no nnrun at %s (build the default preset or pass --nnrun)" % nnrun)
        paths = {"train": train_paths, "judge": judge_paths, "heldout": lambda: unpacked(HELDOUT_GLOBS)}[which]()
        images, masks, names = build(paths, nnrun)
        os.makedirs(common.WORK, exist_ok=True)
        np.savez(path, x=images, m=masks, names=names)
    with np.load(path) as d:
        return d["x"], d["m"], d["names"]


CUTOUT_SIDE = 256


def cutouts(nnrun=DEFAULT_NNRUN):
    """The people of the "train" photographs cut out by our segmenter's mask,
    for synth.py's picture people: RGBA floats on a CUTOUT_SIDE square (top
    left aligned, the longer side filling it), their pixel sizes, and whether
    the person runs off the photograph's bottom edge (a portrait cut at the
    chest or waist). Cached as people_cutouts.npz."""
    path = os.path.join(common.WORK, "people_cutouts.npz")
    if not os.path.exists(path):
        if not os.path.exists(nnrun):
            sys.exit("people.py: no nnrun at %s (build the default preset or pass --nnrun)" % nnrun)
        rgba, sizes, cut = [], [], []
        for p in train_paths():
            im = load_photo(p)
            m = np.asarray(Image.fromarray(person_mask(nnrun, im)).resize(im.size, Image.BILINEAR), np.float32)
            rows, cols = np.nonzero(m > 0.5)
            if len(rows) < 100:
                continue
            box = (cols.min(), rows.min(), cols.max() + 1, rows.max() + 1)
            scale = CUTOUT_SIDE / max(box[2] - box[0], box[3] - box[1])
            w, h = max(1, round((box[2] - box[0]) * scale)), max(1, round((box[3] - box[1]) * scale))
            a = np.zeros((CUTOUT_SIDE, CUTOUT_SIDE, 4), np.float32)
            a[:h, :w, :3] = np.asarray(im.crop(box).resize((w, h), Image.BILINEAR), np.float32) / 255.0
            a[:h, :w, 3] = np.asarray(Image.fromarray(m[box[1]:box[3], box[0]:box[2]]).resize((w, h), Image.BILINEAR))
            rgba.append(a)
            sizes.append((h, w))
            cut.append(box[3] >= 0.98 * im.size[1])
        np.savez(path, rgba=np.stack(rgba), sizes=np.array(sizes), cut=np.array(cut))
    with np.load(path) as d:
        return d["rgba"], d["sizes"], d["cut"]


def person_nearer(depth, mask):
    """(median depth inside the mask, median outside); None when either side is tiny."""
    inside = mask > 0.5
    if inside.sum() < 64 or (~inside).sum() < 64:
        return None
    return float(np.median(depth[inside])), float(np.median(depth[~inside]))


def score(net, images, masks):
    """"k/n": photographs whose person comes out nearer than the rest, of those
    with both a person and a background."""
    import torch
    was_training = net.training
    net.eval()
    with torch.no_grad():
        out = net(common.to_input(images))[:, 0].numpy()
    net.train(was_training)
    checks = [person_nearer(o, m) for o, m in zip(out, masks)]
    checks = [c for c in checks if c is not None]
    return "%d/%d" % (sum(a < b for a, b in checks), len(checks))


def shipped_depth(nnrun, image):
    """kDepthModel's output (ln(1 + z)) for a SIDE x SIDE picture, through nnrun."""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.f32")
        (image.astype(np.float32) / np.float32(255)).astype("<f4").tofile(src)
        subprocess.run([nnrun, "run", "depth", src, os.path.join(tmp, "out")], check=True, stdout=subprocess.DEVNULL)
        return np.fromfile(os.path.join(tmp, "out.0.f32"), "<f4").reshape(SIDE, SIDE)


def shipped_check(nnrun):
    for which in ("judge", "heldout"):
        if which == "heldout" and not os.path.exists(os.path.join(common.WORK, "people_heldout.npz")) \
                and not unpacked(HELDOUT_GLOBS):
            print("heldout: not checked: its photographs are unpacked by tools/depth/setup.sh into %s"
                  % os.path.normpath(DEBS))
            continue
        images, masks, names = cached(which, nnrun)
        good = total = 0
        print("%s (kDepthModel through nnrun):" % which)
        for img, m, n in zip(images, masks, names):
            c = person_nearer(shipped_depth(nnrun, img), m)
            if c is None:
                print("  %-48s no person found" % n)
                continue
            total += 1
            good += c[0] < c[1]
            print("  %-48s median t inside %.3f, outside %.3f%s" % (n, c[0], c[1], "" if c[0] < c[1] else "  FAR"))
        print("  person nearer than the rest in %d/%d" % (good, total))


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--nnrun", default=DEFAULT_NNRUN)
    ap.add_argument("--shipped", action="store_true")
    args = ap.parse_args()
    if args.shipped:
        shipped_check(args.nnrun)
        sys.exit(0)
    rgba, sizes, cut = cutouts(args.nnrun)
    print("cutouts: %d (%d cut off at the bottom)" % (len(rgba), int(cut.sum())))
    for which in ("train", "judge", "heldout"):
        x, m, names = cached(which, args.nnrun)
        print("%s: %d photographs" % (which, len(x)))
        for n, mask in zip(names, m):
            print("  %-48s person share %.2f" % (n, float((mask > 0.5).mean())))
