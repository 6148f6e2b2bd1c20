"""The synthetic scores of the depth network exactly as the library ships it:
kDepthModel run by our own executor (nnrun, the code the plugin runs), one
scene at a time, scored like evaluate.py (abs-rel and delta < 1.25 per image
after median scaling, sky excluded, averaged over the images).

    python3 score_shipped.py [--nnrun PATH] PATTERN...
        # PATTERN: shard files under $DEPTH_WORK/data, e.g. 'test224_*.npz'

The test set we quote (see README.md, "The test score") was generated once
from seeds that nothing was ever trained, validated or selected on, and
scored once.
"""
import argparse
import sys

import numpy as np

import common
import people


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nnrun", default=people.DEFAULT_NNRUN)
    ap.add_argument("patterns", nargs="+")
    args = ap.parse_args()
    paths = sorted({p for pattern in args.patterns for p in common.shards(pattern)})
    if not paths:
        sys.exit("no shards matching %s under %s/data" % (" ".join(args.patterns), common.WORK))
    images, depths = common.load_shards(paths)
    ours, flat = [], []
    for i, (img, truth) in enumerate(zip(images, depths.astype(np.float32))):
        pred = common.target_to_depth(people.shipped_depth(args.nnrun, img).astype(np.float64))
        s = common.scores(pred, truth)
        if s is not None:
            ours.append(s)
            flat.append(common.scores(np.ones_like(truth), truth))
        if (i + 1) % 50 == 0:
            print("%d of %d scenes" % (i + 1, len(images)), file=sys.stderr, flush=True)
    ours, flat = np.array(ours), np.array(flat)
    print("shards: %s" % " ".join(p.rsplit("/", 1)[-1] for p in paths))
    print("kDepthModel through nnrun on %d scenes (%d with ground below the sky): abs-rel %.4f, delta<1.25 %.4f; "
          "constant prediction: %.4f / %.4f" % (len(images), len(ours), ours[:, 0].mean(), ours[:, 1].mean(),
                                                 flat[:, 0].mean(), flat[:, 1].mean()))


if __name__ == "__main__":
    main()
