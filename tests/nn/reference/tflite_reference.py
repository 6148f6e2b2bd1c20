#!/usr/bin/env python3
"""Float64 reference executor for the TFLite graphs of the embedded networks.

Runs the original TFLite file operator by operator with numpy in double
precision, independently of our converted tables and of the C++ executor.
The operator semantics follow TFLite's reference kernels: SAME padding puts
the smaller half of the total before, half-pixel bilinear resizing clamps the
two source taps to the map, and MediaPipe's Convolution2DTransposeBias is a
transposed convolution with kernel [Cout][kH][kW][Cin] followed by its bias.

    tflite_reference.py MODEL.tflite INPUT.f32 OUT_PREFIX

INPUT.f32 is the raw little-endian float32 NHWC input tensor; the outputs of
the graph, in graph order, go to OUT_PREFIX.K.f64 (float64) and
OUT_PREFIX.K.f32 (the same values rounded to float32).
"""
import struct
import sys

import numpy as np

from tflite_graph import Graph


def same_padding(size, kernel, stride):
    out = -(-size // stride)
    total = max((out - 1) * stride + kernel - size, 0)
    return out, total // 2, total - total // 2


def windows(x, kh, kw, sy, sx, padding, fill):
    """Yields (ky, kx, view) with view[oy, ox, c] = padded x at the tap."""
    _, h, w, _ = x.shape
    if padding == 0:  # SAME
        oh, top, bottom = same_padding(h, kh, sy)
        ow, left, right = same_padding(w, kw, sx)
    else:  # VALID
        oh, top, bottom = (h - kh) // sy + 1, 0, 0
        ow, left, right = (w - kw) // sx + 1, 0, 0
    xp = np.pad(x[0], ((top, bottom), (left, right), (0, 0)), constant_values=fill)
    for ky in range(kh):
        for kx in range(kw):
            yield ky, kx, xp[ky:ky + sy * (oh - 1) + 1:sy, kx:kx + sx * (ow - 1) + 1:sx, :]


def activation(v, code):
    if code == 1:
        return np.maximum(v, 0.0)
    if code == 3:
        return np.clip(v, 0.0, 6.0)
    if code != 0:
        raise ValueError("activation %d" % code)
    return v


def conv2d(op, x, w, b):
    pad, sx, sy, act = op.opt(0, "b"), op.opt(1, "i", 1), op.opt(2, "i", 1), op.opt(3, "b")
    cout, kh, kw, _ = w.shape
    out = None
    for ky, kx, view in windows(x, kh, kw, sy, sx, pad, 0.0):
        term = view @ w[:, ky, kx, :].T
        out = term if out is None else out + term
    return activation(out + b, act)[None]


def depthwise(op, x, w, b):
    pad, sx, sy, mult, act = (op.opt(0, "b"), op.opt(1, "i", 1), op.opt(2, "i", 1),
                              op.opt(3, "i", 1), op.opt(4, "b"))
    assert mult == 1
    _, kh, kw, _ = w.shape
    out = None
    for ky, kx, view in windows(x, kh, kw, sy, sx, pad, 0.0):
        term = view * w[0, ky, kx, :]
        out = term if out is None else out + term
    return activation(out + b, act)[None]


def pool(op, x, is_max):
    pad, sx, sy, fw, fh, act = (op.opt(0, "b"), op.opt(1, "i", 1), op.opt(2, "i", 1),
                                op.opt(3, "i", 1), op.opt(4, "i", 1), op.opt(5, "b"))
    if is_max:
        out = None
        for _, _, view in windows(x, fh, fw, sy, sx, pad, -np.inf):
            out = view.copy() if out is None else np.maximum(out, view)
    else:
        total, count = None, None
        ones = np.ones_like(x[..., :1])
        for (_, _, view), (_, _, cview) in zip(windows(x, fh, fw, sy, sx, pad, 0.0),
                                               windows(ones, fh, fw, sy, sx, pad, 0.0)):
            total = view.copy() if total is None else total + view
            count = cview.copy() if count is None else count + cview
        out = total / count
    return activation(out, act)[None]


def resize_bilinear(op, x, size):
    align, half = op.opt(2, "b"), op.opt(3, "b")
    _, h, w, _ = x.shape
    oh, ow = int(size[0]), int(size[1])

    def axis(n_in, n_out):
        scale = (n_in - 1) / (n_out - 1) if align and n_out > 1 else n_in / n_out
        pos = np.arange(n_out, dtype=np.float64)
        src = (pos + 0.5) * scale - 0.5 if half else pos * scale
        lo = np.maximum(np.floor(src), 0).astype(int)
        hi = np.minimum(np.ceil(src), n_in - 1).astype(int)
        return lo, hi, src - lo

    y0, y1, dy = axis(h, oh)
    x0, x1, dx = axis(w, ow)
    img = x[0]
    dy = dy[:, None, None]
    dx = dx[None, :, None]
    top = img[y0][:, x0] * (1 - dx) + img[y0][:, x1] * dx
    bottom = img[y1][:, x0] * (1 - dx) + img[y1][:, x1] * dx
    return (top * (1 - dy) + bottom * dy)[None]


def transpose_conv_bias(op, x, w, b):
    padding, sx, sy = struct.unpack_from("<3i", op.custom_options)
    cout, kh, kw, _ = w.shape
    _, h, wd, _ = x.shape
    oh, ow = h * sy, wd * sx
    if padding == 1:  # SAME
        top = max((h - 1) * sy + kh - oh, 0) // 2
        left = max((wd - 1) * sx + kw - ow, 0) // 2
    else:
        top = left = 0
    full = np.zeros(((h - 1) * sy + kh, (wd - 1) * sx + kw, cout))
    for ky in range(kh):
        for kx in range(kw):
            full[ky:ky + sy * (h - 1) + 1:sy, kx:kx + sx * (wd - 1) + 1:sx, :] += x[0] @ w[:, ky, kx, :].T
    return (full[top:top + oh, left:left + ow, :] + b)[None]


def run(graph, input_array):
    values = {}
    values[graph.inputs[0]] = input_array.astype(np.float64).reshape(graph.tensors[graph.inputs[0]].shape)

    def get(i):
        if i in values:
            return values[i]
        t = graph.tensors[i]
        if t.data is None:
            raise KeyError("tensor %d has no value" % i)
        return t.data.astype(np.float64) if t.data.dtype != np.int32 else t.data

    for op in graph.ops:
        x = [get(i) for i in op.inputs]
        n = op.name
        if n == "DEQUANTIZE":
            y = x[0].astype(np.float64)
        elif n == "CONV_2D":
            y = conv2d(op, *x)
        elif n == "DEPTHWISE_CONV_2D":
            y = depthwise(op, *x)
        elif n == "Convolution2DTransposeBias":
            y = transpose_conv_bias(op, *x)
        elif n == "RELU":
            y = np.maximum(x[0], 0.0)
        elif n == "RELU6":
            y = np.clip(x[0], 0.0, 6.0)
        elif n == "LOGISTIC":
            with np.errstate(over="ignore"):  # exp overflow gives the limit 0
                y = 1.0 / (1.0 + np.exp(-x[0]))
        elif n == "HARD_SWISH":
            y = x[0] * np.clip(x[0] + 3.0, 0.0, 6.0) / 6.0
        elif n == "ADD":
            y = activation(x[0] + x[1], op.opt(0, "b"))
        elif n == "MUL":
            y = activation(x[0] * x[1], op.opt(0, "b"))
        elif n == "MEAN":
            y = x[0].mean(axis=tuple(int(a) for a in x[1]), keepdims=bool(op.opt(0, "b")))
        elif n in ("MAX_POOL_2D", "AVERAGE_POOL_2D"):
            y = pool(op, x[0], n == "MAX_POOL_2D")
        elif n == "PAD":
            y = np.pad(x[0], [tuple(p) for p in x[1]], constant_values=0.0)
        elif n == "RESHAPE":
            y = x[0].reshape(graph.tensors[op.outputs[0]].shape)
        elif n == "CONCATENATION":
            y = np.concatenate(x, axis=op.opt(0, "i"))
        elif n == "RESIZE_BILINEAR":
            y = resize_bilinear(op, x[0], x[1])
        else:
            raise NotImplementedError(n)
        expected = graph.tensors[op.outputs[0]].shape
        if tuple(y.shape) != tuple(expected):
            raise ValueError("%s produced %s, graph says %s" % (n, y.shape, expected))
        values[op.outputs[0]] = y
    return [values[i] for i in graph.outputs]


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    graph = Graph(argv[1])
    data = np.fromfile(argv[2], dtype="<f4")
    for k, out in enumerate(run(graph, data)):
        out.astype("<f8").tofile("%s.%d.f64" % (argv[3], k))
        out.astype("<f4").tofile("%s.%d.f32" % (argv[3], k))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
