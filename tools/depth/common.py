"""Pieces shared by training, evaluation and export: the training target, data
shards, and the scores we quote. PyTorch is imported only where a network
runs, so the tools that never train (people.py, score_shipped.py) work without
it."""
import glob
import os
import sys

import numpy as np

FAR_M = 80.0        # the generator's cap: sky and far fog
SKY_M = 79.9        # ground truth at or beyond this counts as sky
NEAR_M = 0.2        # nearest depth the targets are clamped to

WORK = os.environ.get("DEPTH_WORK", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".cache", "depth-work"))
HERE = os.path.dirname(os.path.abspath(__file__))
# Training checkpoints live outside the repository: $DEPTH_CKPT, by default
# $DEPTH_WORK/ckpt. Only the exported half block (models/depth_weights.f16)
# is committed.
CKPT = os.environ.get("DEPTH_CKPT", os.path.join(WORK, "ckpt"))


# The network learns t = ln(1 + z), z in metres. The worker maps its output
# linearly between the frame's 2 % and 98 % points; on metric depth the sky
# (80 m) would set the 98 % point and squeeze everything below the horizon into
# the top few grey levels. ln(1 + z) keeps near depths nearly metric (t ~ z
# below 1 m) and compresses the far ones: 2 m -> 1.10, 10 m -> 2.40, 80 m -> 4.39.
def _is_tensor(x):
    # A tensor exists only once PyTorch has been imported.
    torch = sys.modules.get("torch")
    return torch is not None and torch.is_tensor(x)


def depth_to_target(z):
    return z.log1p() if _is_tensor(z) else np.log1p(z)


def target_to_depth(t):
    return t.expm1() if _is_tensor(t) else np.expm1(t)


def shards(pattern):
    return sorted(glob.glob(os.path.join(WORK, "data", pattern)))


def load_shards(paths):
    images, depths = [], []
    for p in paths:
        with np.load(p) as d:
            images.append(d["x"])
            depths.append(d["y"])
    return np.concatenate(images), np.concatenate(depths)


def to_input(images_u8):
    """N x H x W x 3 bytes -> N x 3 x H x W floats v/255, channels-last memory."""
    import torch
    x = torch.from_numpy(images_u8.astype(np.float32) / 255.0).permute(0, 3, 1, 2)
    return x.contiguous(memory_format=torch.channels_last)


def scores(pred_depth, true_depth):
    """abs-rel and delta<1.25 of one image after median scaling, sky excluded."""
    m = true_depth < SKY_M
    if m.sum() < 16:
        return None
    p = np.maximum(pred_depth[m].astype(np.float64), 1e-3)
    g = true_depth[m].astype(np.float64)
    p = p * np.median(g) / np.median(p)
    ratio = np.maximum(p / g, g / p)
    return float(np.mean(np.abs(p - g) / g)), float(np.mean(ratio < 1.25))


def evaluate(net, images, depths, batch=8):
    """Mean held-out scores: the network's depth, and a constant prediction."""
    import torch
    was_training = net.training
    net.eval()
    ours, flat = [], []
    for i in range(0, len(images), batch):
        with torch.no_grad():
            out = net(to_input(images[i:i + batch]))
        pred = target_to_depth(out[:, 0].numpy().astype(np.float64))
        for p, g in zip(pred, depths[i:i + batch].astype(np.float32)):
            s = scores(p, g)
            if s is not None:
                ours.append(s)
                flat.append(scores(np.ones_like(g), g))
    net.train(was_training)
    ours, flat = np.array(ours), np.array(flat)
    return {"abs_rel": float(ours[:, 0].mean()), "delta1": float(ours[:, 1].mean()),
            "const_abs_rel": float(flat[:, 0].mean()), "const_delta1": float(flat[:, 1].mean()), "images": len(ours)}
