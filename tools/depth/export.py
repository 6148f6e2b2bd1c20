"""Export trained weights into the embedded depth network's half-precision block.

    python3 export.py [CKPT] [--out DIR]
        folds BatchNorm, rounds to float16 and writes DIR/depth_weights.f16
        (1,352,225 little-endian halves in the operator table's order), plus a
        reference pair DIR/reference_input.f32 / reference_output.f32 computed by
        PyTorch from exactly those halves.
        With --onnx, also writes DIR/depth.onnx (the same rounded weights,
        NCHW input) for timing against ONNX Runtime (bench/compare_ort.sh).
    python3 export.py --check OUTPUT.f32 [--out DIR]
        compares an output of `nnrun run depth DIR/reference_input.f32 PREFIX`
        (built with the exported block) against the reference.

Order of the block: for each convolution in operator order, its kernel then its
bias. Conv2D kernels are [Cout][kH][kW][Cin] (PyTorch keeps [Cout][Cin][kH][kW]);
depthwise kernels are [kH][kW][C] (PyTorch: [C][1][kH][kW]).
Default CKPT: $DEPTH_CKPT/depth_model.pt ($DEPTH_WORK/ckpt unless set). Default DIR: $DEPTH_WORK/export.
"""
import argparse
import os
import sys

import numpy as np
import torch

import common
from depthnet import DEPLOY_PARAMETERS, DepthNet, deploy

ap = argparse.ArgumentParser()
ap.add_argument("ckpt", nargs="?", default=os.path.join(common.CKPT, "depth_model.pt"))
ap.add_argument("--out", default=os.path.join(common.WORK, "export"))
ap.add_argument("--check", default="")
ap.add_argument("--onnx", action="store_true")
args = ap.parse_args()


def pack(plain):
    parts = []
    for op in plain.weighted_ops():
        w = op.conv.weight.detach()
        if op.conv.groups > 1:
            kernel = w[:, 0].permute(1, 2, 0)        # [kH][kW][C]
        else:
            kernel = w.permute(0, 2, 3, 1)           # [Cout][kH][kW][Cin]
        parts += [kernel.reshape(-1), op.conv.bias.detach().reshape(-1)]
    block = torch.cat(parts).numpy().astype("<f2")
    if block.size != DEPLOY_PARAMETERS:
        sys.exit("packed %d halves, the table needs %d" % (block.size, DEPLOY_PARAMETERS))
    if not np.all(np.isfinite(block)):
        sys.exit("a weight overflows float16")
    return block


def reference_paths():
    return os.path.join(args.out, "reference_input.f32"), os.path.join(args.out, "reference_output.f32")


if args.check:
    _, ref_out = reference_paths()
    want = np.fromfile(ref_out, "<f4")
    got = np.fromfile(args.check, "<f4")
    if got.shape != want.shape:
        sys.exit("size %s, expected %s" % (got.shape, want.shape))
    err = np.abs(got - want).max()
    rel = err / max(1e-6, np.abs(want).max())
    print("max |diff| %.3g (%.3g of the largest output)" % (err, rel))
    sys.exit(0 if rel < 1e-4 else 1)

torch.set_num_threads(2)
net = DepthNet(norm=True)
net.load_state_dict(torch.load(args.ckpt)["model"])
plain = deploy(net.eval())
block = pack(plain)
os.makedirs(args.out, exist_ok=True)
block.tofile(os.path.join(args.out, "depth_weights.f16"))

# Reference from the rounded weights themselves: load the halves back into a
# plain net, in the same order, so that the check also covers the packing.
with torch.no_grad():
    at = 0
    for op in plain.weighted_ops():
        w = op.conv.weight
        n = w.numel()
        k = torch.from_numpy(block[at:at + n].astype(np.float32))
        if op.conv.groups > 1:
            w.copy_(k.view(w.shape[2], w.shape[3], w.shape[0]).permute(2, 0, 1).unsqueeze(1))
        else:
            w.copy_(k.view(w.shape[0], w.shape[2], w.shape[3], w.shape[1]).permute(0, 3, 1, 2))
        at += n
        b = op.conv.bias
        b.copy_(torch.from_numpy(block[at:at + b.numel()].astype(np.float32)))
        at += b.numel()
    rng = np.random.default_rng(7)
    x = rng.random((1, 224, 224, 3), dtype=np.float32)      # NHWC, as the executor takes it
    y = plain(torch.from_numpy(x).permute(0, 3, 1, 2))[0, 0].numpy()
if args.onnx:
    torch.onnx.export(plain, torch.zeros(1, 3, 224, 224), os.path.join(args.out, "depth.onnx"),
                      input_names=["image"], output_names=["depth"], opset_version=13)
ref_in, ref_out = reference_paths()
x.astype("<f4").tofile(ref_in)
y.astype("<f4").tofile(ref_out)
print("wrote %s (%d halves, largest |w| %.3g) and the reference pair; output range %.3g..%.3g" % (
    os.path.join(args.out, "depth_weights.f16"), block.size, float(np.abs(block.astype(np.float32)).max()),
    float(y.min()), float(y.max())))
