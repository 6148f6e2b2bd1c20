#!/usr/bin/env python3
"""Builds an ONNX graph of the depth estimator from its trained half block.

    depth_onnx.py WEIGHTS.f16 OUT.onnx

The graph is written here from the network's architecture, independently of
modelgen's layer plan and of the C++ executor, so that a wrong plan, a wrong
weight offset or a faulty kernel makes the two disagree. It takes the picture
as "image", NCHW float32 (1 x 3 x 224 x 224, RGB in 0..1, row 0 at the top),
and gives "depth", 1 x 1 x 224 x 224 (the same floats as the executor's
1 x 224 x 224 x 1 output).

Architecture, in execution order:
  * stem: 3x3 convolution, stride 2, one pixel of zero padding on every side,
    3 -> 16 channels, clamped to 0..6;
  * encoder: thirteen depthwise-separable pairs (ENCODER: channels in, out,
    stride): a depthwise 3x3 with one pixel of zero padding on every side
    (for stride 2 too: 224 -> 112 -> 56 -> 28 -> 14 -> 7), then a 1x1
    convolution, each clamped to 0..6;
  * decoder: five stages (DECODER: channels in, out): a depthwise 5x5 with two
    pixels of padding, a 1x1 convolution, each followed by max(x, 0), then
    nearest-neighbour doubling (output pixel (y, x) takes input (y/2, x/2)
    rounded down); stages 2, 3 and 4 then add the output of encoder pair
    5, 3 and 1 (SKIPS);
  * head: 1x1 convolution 16 -> 1, then max(x, 0).

Weight block: IEEE half, little-endian; for each convolution in that order its
kernel, then its bias (one per output channel). A full convolution's kernel is
stored output channel slowest, then kernel row, kernel column, input channel
fastest; a depthwise kernel as kernel row, kernel column, channel fastest.
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

INPUT_SIZE = 224
STEM_CHANNELS = 16
ENCODER = [(16, 56, 1), (56, 88, 2), (88, 120, 1), (120, 144, 2), (144, 256, 1), (256, 408, 2), (408, 376, 1),
           (376, 272, 1), (272, 288, 1), (288, 296, 1), (296, 328, 1), (328, 480, 2), (480, 512, 1)]
DECODER = [(512, 200), (200, 256), (256, 120), (120, 56), (56, 16)]
SKIPS = {2: 5, 3: 3, 4: 1}   # decoder stage (1-based) -> encoder pair (1-based) whose output it adds
OPSET = 13


class WeightReader:
    """Hands out the block's halves in order, as float32 (exact for halves)."""

    def __init__(self, path):
        self.values = np.fromfile(path, dtype="<f2").astype(np.float32)
        self.at = 0

    def take(self, count):
        if self.at + count > self.values.size:
            raise ValueError("weight block too short: %d halves, the network needs more" % self.values.size)
        part = self.values[self.at:self.at + count]
        self.at += count
        return part

    def finish(self):
        if self.at != self.values.size:
            raise ValueError("weight block has %d halves, the network uses %d" % (self.values.size, self.at))


class GraphBuilder:
    def __init__(self, weights):
        self.weights = weights
        self.nodes = []
        self.initializers = []
        self.count = 0

    def name(self, stem):
        self.count += 1
        return "%s_%d" % (stem, self.count)

    def constant(self, stem, array):
        n = self.name(stem)
        self.initializers.append(numpy_helper.from_array(np.ascontiguousarray(array), n))
        return n

    def conv(self, x, cin, cout, kernel, stride, depthwise):
        if depthwise:
            k = self.weights.take(kernel * kernel * cin).reshape(kernel, kernel, cin)
            w = k.transpose(2, 0, 1)[:, np.newaxis]          # C x 1 x kH x kW
        else:
            k = self.weights.take(cout * kernel * kernel * cin).reshape(cout, kernel, kernel, cin)
            w = k.transpose(0, 3, 1, 2)                      # Cout x Cin x kH x kW
        b = self.weights.take(cout)
        pad = kernel // 2
        out = self.name("conv")
        self.nodes.append(helper.make_node(
            "Conv", [x, self.constant("w", w), self.constant("b", b)], [out], name=out,
            kernel_shape=[kernel, kernel], strides=[stride, stride], pads=[pad, pad, pad, pad],
            group=cin if depthwise else 1))
        return out

    def clamp6(self, x):
        out = self.name("relu6")
        lo = self.constant("zero", np.array(0.0, np.float32))
        hi = self.constant("six", np.array(6.0, np.float32))
        self.nodes.append(helper.make_node("Clip", [x, lo, hi], [out], name=out))
        return out

    def relu(self, x, out=None):
        out = out or self.name("relu")
        self.nodes.append(helper.make_node("Relu", [x], [out], name=out))
        return out

    def double(self, x):
        out = self.name("up")
        scales = self.constant("scales", np.array([1.0, 1.0, 2.0, 2.0], np.float32))
        self.nodes.append(helper.make_node(
            "Resize", [x, "", scales], [out], name=out, mode="nearest",
            coordinate_transformation_mode="asymmetric", nearest_mode="floor"))
        return out

    def add(self, a, b):
        out = self.name("add")
        self.nodes.append(helper.make_node("Add", [a, b], [out], name=out))
        return out


def build(weights_path):
    g = GraphBuilder(WeightReader(weights_path))
    x = g.clamp6(g.conv("image", 3, STEM_CHANNELS, 3, 2, depthwise=False))
    pair_outputs = []
    for cin, cout, stride in ENCODER:
        x = g.clamp6(g.conv(x, cin, cin, 3, stride, depthwise=True))
        x = g.clamp6(g.conv(x, cin, cout, 1, 1, depthwise=False))
        pair_outputs.append(x)
    for stage, (cin, cout) in enumerate(DECODER, start=1):
        x = g.relu(g.conv(x, cin, cin, 5, 1, depthwise=True))
        x = g.double(g.relu(g.conv(x, cin, cout, 1, 1, depthwise=False)))
        if stage in SKIPS:
            x = g.add(x, pair_outputs[SKIPS[stage] - 1])
    g.relu(g.conv(x, DECODER[-1][1], 1, 1, 1, depthwise=False), out="depth")
    g.weights.finish()

    graph = helper.make_graph(
        g.nodes, "depth_estimator",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, INPUT_SIZE, INPUT_SIZE])],
        [helper.make_tensor_value_info("depth", TensorProto.FLOAT, [1, 1, INPUT_SIZE, INPUT_SIZE])],
        g.initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="pinprint-depth-reference")
    onnx.checker.check_model(model)
    return model


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    model = build(sys.argv[1])
    onnx.save(model, sys.argv[2])
    print("wrote %s" % sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
