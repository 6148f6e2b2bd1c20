"""Minimal reader for the TFLite flatbuffer fields the reference executor needs.

Written from the public schema (tensorflow/lite/schema/schema.fbs): tables are
reached through 32-bit offsets, each table starts with a signed offset back to
its vtable, and a vtable lists the byte position of every field (0 = absent).
"""
import struct

import numpy as np

# BuiltinOperator codes used by the three networks.
BUILTIN = {
    0: "ADD", 1: "AVERAGE_POOL_2D", 2: "CONCATENATION", 3: "CONV_2D",
    4: "DEPTHWISE_CONV_2D", 6: "DEQUANTIZE", 14: "LOGISTIC", 17: "MAX_POOL_2D",
    18: "MUL", 19: "RELU", 21: "RELU6", 22: "RESHAPE", 23: "RESIZE_BILINEAR",
    32: "CUSTOM", 34: "PAD", 40: "MEAN", 54: "PRELU", 67: "TRANSPOSE_CONV",
    97: "RESIZE_NEAREST_NEIGHBOR", 117: "HARD_SWISH",
}
TENSOR_DTYPE = {0: np.float32, 1: np.float16, 2: np.int32, 3: np.uint8, 4: np.int64}


class Table:
    def __init__(self, buf, pos):
        self.buf = buf
        self.pos = pos
        vt = pos - struct.unpack_from("<i", buf, pos)[0]
        vt_len = struct.unpack_from("<H", buf, vt)[0]
        self.fields = [struct.unpack_from("<H", buf, vt + 4 + 2 * i)[0]
                       for i in range((vt_len - 4) // 2)]

    def _at(self, i):
        return self.pos + self.fields[i] if i < len(self.fields) and self.fields[i] else None

    def scalar(self, i, fmt, default=0):
        p = self._at(i)
        return default if p is None else struct.unpack_from("<" + fmt, self.buf, p)[0]

    def _deref(self, i):
        p = self._at(i)
        return None if p is None else p + struct.unpack_from("<I", self.buf, p)[0]

    def table(self, i):
        p = self._deref(i)
        return None if p is None else Table(self.buf, p)

    def vector(self, i, fmt):
        p = self._deref(i)
        if p is None:
            return []
        n = struct.unpack_from("<I", self.buf, p)[0]
        return list(struct.unpack_from("<%d%s" % (n, fmt), self.buf, p + 4))

    def bytes(self, i):
        p = self._deref(i)
        if p is None:
            return b""
        n = struct.unpack_from("<I", self.buf, p)[0]
        return bytes(self.buf[p + 4:p + 4 + n])

    def tables(self, i):
        p = self._deref(i)
        if p is None:
            return []
        n = struct.unpack_from("<I", self.buf, p)[0]
        out = []
        for k in range(n):
            e = p + 4 + 4 * k
            out.append(Table(self.buf, e + struct.unpack_from("<I", self.buf, e)[0]))
        return out


class Tensor:
    def __init__(self, t, buffers):
        self.shape = tuple(t.vector(0, "i"))
        self.dtype = TENSOR_DTYPE[t.scalar(1, "b")]
        self.name = t.bytes(3).decode()
        data = buffers[t.scalar(2, "I")].bytes(0)
        self.data = (np.frombuffer(data, dtype=self.dtype).reshape(self.shape)
                     if data else None)


class Op:
    def __init__(self, t, codes):
        self.code, self.custom = codes[t.scalar(0, "I")]
        self.name = BUILTIN.get(self.code, str(self.code)) if self.code != 32 else self.custom
        self.inputs = t.vector(1, "i")
        self.outputs = t.vector(2, "i")
        self.options = t.table(4)
        self.custom_options = t.bytes(5)

    def opt(self, i, fmt, default=0):
        return default if self.options is None else self.options.scalar(i, fmt, default)


class Graph:
    """Tensors and operators of subgraph 0 in file order."""

    def __init__(self, path):
        with open(path, "rb") as f:
            buf = f.read()
        model = Table(buf, struct.unpack_from("<I", buf, 0)[0])
        codes = []
        for oc in model.tables(1):
            code = max(oc.scalar(0, "b"), oc.scalar(3, "i"))
            codes.append((code, oc.bytes(1).decode()))
        buffers = model.tables(4)
        sg = model.tables(2)[0]
        self.tensors = [Tensor(t, buffers) for t in sg.tables(0)]
        self.inputs = sg.vector(1, "i")
        self.outputs = sg.vector(2, "i")
        self.ops = [Op(o, codes) for o in sg.tables(3)]


if __name__ == "__main__":
    import sys
    g = Graph(sys.argv[1])
    print("inputs", g.inputs, "outputs", g.outputs)
    for k, op in enumerate(g.ops):
        ins = ["%d%s" % (i, "" if i < 0 else list(g.tensors[i].shape)) for i in op.inputs]
        outs = ["%d%s" % (i, list(g.tensors[i].shape)) for i in op.outputs]
        print(k, op.name, ins, "->", outs, op.custom_options.hex() if op.custom_options else "")
