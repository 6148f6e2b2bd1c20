/*
 * Builds the layer plans of the networks by appending operators to a PlanBuilder, which derives
 * each output shape and reserves each weight range as it goes. Tensor indices returned by one call
 * feed the next, so a plan reads as data flow. The order of calls is part of the result: it fixes
 * operator positions, tensor numbers and weight offsets, and the generator compares all of these
 * with the imported network where there is one. Plans carry no weight values, only their count.
 */
#include <stdexcept>

#include "model_tables.h"

namespace modelgen {
namespace {

using fx::OpRecord;
using fx::TensorShape;

// Rounds up: an extent of 5 at stride 2 gives 3.
int32_t sameExtent(int32_t in, int32_t stride) { return (in + stride - 1) / stride; }
// Counts the window positions that fit entirely inside: 226 with kernel 3 and stride 2 gives 223 /
// 2 + 1 = 112.
int32_t validExtent(int32_t in, int32_t k, int32_t stride) { return (in - k) / stride + 1; }

// Appends operators one at a time; every call returns the index of the tensor
// the new operator writes.
class PlanBuilder {
public:
    explicit PlanBuilder(TensorShape input) { t_.tensors.push_back(input); }

    // The kernel holds k * k weights for each pair of input and output channels. Both the shape
    // and this count are computed before weighted() appends a tensor, because s refers into the
    // vector that then grows.
    int32_t conv(int32_t in, int32_t cout, int32_t k, int32_t stride, fx::PadMode pad,
                 fx::FusedActivation act = fx::kActNone) {
        const TensorShape& s = shape(in);
        const TensorShape out{1, extent(s.h, k, stride, pad), extent(s.w, k, stride, pad), cout};
        return weighted(fx::kOpConv2D, in, out, stride, pad, act, k, k * k * cout * s.c);
    }
    int32_t depthwise(int32_t in, int32_t k, int32_t stride, fx::PadMode pad,
                      fx::FusedActivation act = fx::kActNone) {
        const TensorShape& s = shape(in);
        const TensorShape out{1, extent(s.h, k, stride, pad), extent(s.w, k, stride, pad), s.c};
        // One k by k filter per channel, so the count has no factor for output channels and the
        // channel number stays the same.
        return weighted(fx::kOpDepthwiseConv2D, in, out, stride, pad, act, k, k * k * s.c);
    }
    // The record carries padMode 1; the transposed convolution never reads it.
    int32_t transposeConv(int32_t in, int32_t cout, int32_t k, int32_t stride) {
        const TensorShape& s = shape(in);
        const TensorShape out{1, s.h * stride, s.w * stride, cout};
        return weighted(fx::kOpTransposeConv2D, in, out, stride, fx::kPadValid, fx::kActNone, k,
                        k * k * cout * s.c);
    }
    int32_t unary(fx::OpType type, int32_t in) { return push(record(type, in), shape(in)); }
    // The output takes the shape of the larger operand; the other one is either
    // the same size or one value per channel.
    int32_t binary(fx::OpType type, int32_t a, int32_t b) {
        // record() fixes the output index from the current tensor count, so no other operator may
        // be appended between it and push().
        OpRecord r = record(type, a);
        r.input2 = b;
        const TensorShape sa = shape(a), sb = shape(b);
        // In the excitation steps a 36x64x16 map times a 1x1x16 gate keeps the map's shape. Equal
        // sizes take the shape of a.
        return push(r, size(sa) >= size(sb) ? sa : sb);
    }
    // carryWindow: the square person model's records also state the pooling
    // window (kernel = stride = map size, Valid), which the executor ignores.
    int32_t globalAvgPool(int32_t in, bool carryWindow) {
        const TensorShape s = shape(in);
        OpRecord r = record(fx::kOpGlobalAvgPool, in);
        if (carryWindow) {
            r.strideX = s.w;
            r.strideY = s.h;
            r.padMode = fx::kPadValid;
            r.kernelH = s.h;
            r.kernelW = s.w;
        }
        return push(r, TensorShape{1, 1, 1, s.c});
    }
    int32_t maxPool(int32_t in, int32_t k, int32_t stride, fx::PadMode pad) {
        const TensorShape s = shape(in);
        OpRecord r = record(fx::kOpMaxPool, in);
        r.strideX = r.strideY = stride;
        r.padMode = pad;
        r.kernelH = r.kernelW = k;
        return push(r, TensorShape{1, extent(s.h, k, stride, pad), extent(s.w, k, stride, pad), s.c});
    }
    int32_t resizeDouble(int32_t in, bool nearest, bool alignCorners, bool halfPixel) {
        const TensorShape s = shape(in);
        OpRecord r = record(fx::kOpResize, in);
        // Resize records have no stride or padding, so these three fields carry the sampling flags
        // instead.
        r.strideX = alignCorners ? 1 : 0;
        r.strideY = halfPixel ? 1 : 0;
        r.padMode = nearest ? 1 : 0;
        return push(r, TensorShape{1, s.h * 2, s.w * 2, s.c});
    }
    int32_t pad(int32_t in, int32_t top, int32_t bottom, int32_t left, int32_t right,
                int32_t chBefore, int32_t chAfter) {
        const TensorShape s = shape(in);
        OpRecord r = record(fx::kOpPad, in);
        // Pad amounts borrow fields that mean something else in other operators. In particular,
        // weightOffset and biasOffset hold channel counts here and reserve no weights; cursor_
        // stays where it is.
        r.strideX = top;
        r.strideY = bottom;
        r.padMode = left;
        r.activation = right;
        r.weightOffset = chBefore;
        r.biasOffset = chAfter;
        return push(r, TensorShape{1, s.h + top + bottom, s.w + left + right, s.c + chBefore + chAfter});
    }
    int32_t reshape(int32_t in, TensorShape out) {
        if (size(out) != size(shape(in))) throw std::logic_error("reshape changes the element count");
        return push(record(fx::kOpReshape, in), out);
    }
    // Axis code 1: the two arrays one after the other, as flat lists.
    int32_t concatFlat(int32_t a, int32_t b, TensorShape out) {
        // Only the total is checked; the caller picks a shape whose leading rows are a and whose
        // trailing rows are b. For the face boxes, 512 * 16 + 384 * 16 = 896 * 16.
        if (size(out) != size(shape(a)) + size(shape(b))) throw std::logic_error("concat size");
        OpRecord r = record(fx::kOpConcat, a);
        r.input2 = b;
        r.strideX = 1;
        return push(r, out);
    }

    // Moves the tables out, so the builder is spent after this call. Pass -1 as out1 for a network
    // with a single output.
    ModelTables finish(int32_t out0, int32_t out1) {
        t_.weightCount = cursor_;
        t_.outputTensor0 = out0;
        t_.outputTensor1 = out1;
        return std::move(t_);
    }

private:
    // Widening the first factor makes the whole product 64-bit.
    static int64_t size(const TensorShape& s) { return int64_t{s.n} * s.h * s.w * s.c; }
    static int32_t extent(int32_t in, int32_t k, int32_t stride, fx::PadMode pad) {
        return pad == fx::kPadSame ? sameExtent(in, stride) : validExtent(in, k, stride);
    }
    // at() throws for an index that no operator has produced yet, including -1. The reference is
    // valid only until the next push().
    const TensorShape& shape(int32_t t) const { return t_.tensors.at(static_cast<size_t>(t)); }
    OpRecord record(fx::OpType type, int32_t in) const {
        OpRecord r{};
        r.type = type;
        r.input = in;
        // Marks a missing second operand; 0 would name the network input.
        r.input2 = -1;
        r.output = static_cast<int32_t>(t_.tensors.size());
        return r;
    }
    // Operators and tensors grow together after the input tensor, which keeps operator k writing
    // tensor k + 1.
    int32_t push(const OpRecord& r, const TensorShape& out) {
        t_.ops.push_back(r);
        t_.tensors.push_back(out);
        return r.output;
    }
    int32_t weighted(fx::OpType type, int32_t in, TensorShape out, int32_t stride, fx::PadMode pad,
                     fx::FusedActivation act, int32_t k, int32_t kernelSize) {
        OpRecord r = record(type, in);
        r.strideX = r.strideY = stride;
        r.padMode = pad;
        r.activation = act;
        r.kernelH = r.kernelW = k;
        // Kernel and bias take adjacent ranges, with one bias per output channel. The face model's
        // first convolution has 5 * 5 * 24 * 3 = 1800 kernel weights at 0 and 24 biases at 1800,
        // so the next range starts at 1824.
        r.weightOffset = cursor_;
        r.biasOffset = cursor_ + kernelSize;
        cursor_ += kernelSize + out.c;
        return push(r, out);
    }

    ModelTables t_;
    int32_t cursor_ = 0;
};

}  // namespace

// A 128x128 image shrinks to 64x64 in the first convolution, then to 32, 16 and 8 at the three
// stride-2 blocks. Heads on the 16x16 and 8x8 maps yield 512 + 384 = 896 rows, each with one score
// and 16 box values.
ModelTables planFaceModel() {
    using fx::kPadSame, fx::kPadValid;
    PlanBuilder b(fx::TensorShape{1, 128, 128, 3});
    int32_t x = b.unary(fx::kOpRelu, b.conv(0, 24, 5, 2, kPadSame));
    struct Block {
        int32_t cin, cout, stride;
    };
    static constexpr Block kBlocks[] = {
        {24, 24, 1}, {24, 28, 1}, {28, 32, 2}, {32, 36, 1}, {36, 42, 1}, {42, 48, 2},
        {48, 56, 1}, {56, 64, 1}, {64, 72, 1}, {72, 80, 1}, {80, 88, 1}, {88, 96, 2},
        {96, 96, 1}, {96, 96, 1}, {96, 96, 1}, {96, 96, 1},
    };
    int32_t fine = -1;  // last 16x16 block output, feeds the first pair of heads
    for (const Block& blk : kBlocks) {
        const int32_t d = b.depthwise(x, 3, blk.stride, kPadSame);
        // The shortcut must match the main path before the addition: pooling halves its extent
        // when the depthwise step does, and the channel pad below supplies the extra channels. The
        // pooling record has to stay between the depthwise and the 1x1 convolution.
        int32_t shortcut = blk.stride == 2 ? b.maxPool(x, 2, 2, kPadSame) : x;
        const int32_t p = b.conv(d, blk.cout, 1, 1, kPadValid);
        if (blk.cout > blk.cin) shortcut = b.pad(shortcut, 0, 0, 0, 0, 0, blk.cout - blk.cin);
        x = b.unary(fx::kOpRelu, b.binary(fx::kOpAdd, shortcut, p));
        // 88 occurs once as an output width, in the last block before the map drops to 8x8.
        // Changing the block table means checking this test too.
        if (blk.cout == 88) fine = x;
    }
    const int32_t coarse = x;
    const int32_t s16 = b.conv(fine, 2, 1, 1, kPadSame);
    const int32_t s8 = b.conv(coarse, 6, 1, 1, kPadSame);
    const int32_t r16 = b.conv(fine, 32, 1, 1, kPadSame);
    const int32_t r8 = b.conv(coarse, 96, 1, 1, kPadSame);
    // 16 * 16 * 2 = 512 scores and 8 * 8 * 6 = 384 scores; the box heads have 16 times as many
    // channels, giving the same row counts.
    const int32_t fs16 = b.reshape(s16, {1, 1, 512, 1});
    const int32_t fs8 = b.reshape(s8, {1, 1, 384, 1});
    const int32_t fr16 = b.reshape(r16, {1, 1, 512, 16});
    const int32_t fr8 = b.reshape(r8, {1, 1, 384, 16});
    const int32_t scores = b.concatFlat(fs16, fs8, {1, 1, 896, 1});
    const int32_t boxes = b.concatFlat(fr16, fr8, {1, 1, 896, 16});
    // Boxes are output 0 although their concatenation comes after that of the scores.
    return b.finish(boxes, scores);
}

// Four stride-2 steps reduce the input by 16, for example 144x256 to 9x16, and the decoder doubles
// it back. Both input sides must be multiples of 16, or the doubled maps would no longer match the
// skip tensors.
ModelTables planPersonModel(int32_t inputH, int32_t inputW, bool squareLayout) {
    using fx::kPadSame, fx::kPadValid, fx::kOpRelu, fx::kOpHardSwish, fx::kOpSigmoid, fx::kOpAdd,
        fx::kOpMul;
    PlanBuilder b(fx::TensorShape{1, inputH, inputW, 3});
    // Squeezes the map to one value per channel, passes it through a bottleneck of r channels and
    // scales the map by the resulting sigmoid gate. c must equal the channel count of f.
    auto excite = [&](int32_t f, int32_t c, int32_t r) {
        int32_t g = b.globalAvgPool(f, squareLayout);
        g = b.unary(kOpRelu, b.conv(g, r, 1, 1, kPadValid));
        g = b.unary(kOpSigmoid, b.conv(g, c, 1, 1, kPadValid));
        return b.binary(kOpMul, f, g);
    };
    // Expansion 1x1, activation, depthwise, activation, optional excitation,
    // projection 1x1, optional residual add (projection first).
    auto stage = [&](int32_t x, int32_t expand, fx::OpType act, int32_t k, int32_t stride,
                     int32_t reduce, int32_t cout, bool residual) {
        int32_t y = b.unary(act, b.conv(x, expand, 1, 1, kPadSame));
        y = b.unary(act, b.depthwise(y, k, stride, kPadSame));
        if (reduce > 0) y = excite(y, expand, reduce);
        y = b.conv(y, cout, 1, 1, kPadSame);
        // A residual stage needs stride 1 and cout equal to the channels of x, since binary() does
        // not check that the shapes agree.
        return residual ? b.binary(kOpAdd, y, x) : y;
    };
    const int32_t stem = b.unary(kOpHardSwish, b.conv(0, 16, 3, 2, kPadSame));
    const int32_t a = stage(stem, 16, kOpRelu, 3, 2, 8, 16, false);
    const int32_t bb = stage(a, 72, kOpRelu, 3, 2, 0, 24, false);
    const int32_t c = stage(bb, 88, kOpRelu, 3, 1, 0, 24, true);
    int32_t x = stage(c, 96, kOpHardSwish, 5, 2, 24, 32, false);
    x = stage(x, 128, kOpHardSwish, 5, 1, 32, 32, true);
    x = stage(x, 128, kOpHardSwish, 5, 1, 32, 32, true);
    x = stage(x, 96, kOpHardSwish, 5, 1, 24, 32, true);
    x = stage(x, 96, kOpHardSwish, 5, 1, 24, 32, true);

    const int32_t pooled = b.globalAvgPool(x, squareLayout);
    // Both convolutions come before either activation, so their weight ranges are adjacent and
    // their tensors precede rf and sa.
    const int32_t features = b.conv(x, 128, 1, 1, kPadValid);
    const int32_t attention = b.conv(pooled, 128, 1, 1, kPadValid);
    const int32_t rf = b.unary(kOpRelu, features);
    const int32_t sa = b.unary(kOpSigmoid, attention);
    int32_t u = b.binary(kOpMul, rf, sa);

    // Adds the upsampled map to the skip tensor only to compute a gate, then applies that gate to
    // the skip tensor alone and adds the upsampled map again. ch must be the channel count of
    // skip, whose extent must be twice that of up.
    auto decoder = [&](int32_t up, int32_t skip, int32_t ch) {
        const int32_t u2 = b.resizeDouble(up, false, false, true);
        const int32_t p = b.conv(u2, ch, 1, 1, kPadValid);
        const int32_t s = b.binary(kOpAdd, skip, p);
        int32_t g = b.globalAvgPool(s, squareLayout);
        g = b.unary(kOpRelu, b.conv(g, ch, 1, 1, kPadValid));
        g = b.unary(kOpSigmoid, b.conv(g, ch, 1, 1, kPadValid));
        const int32_t m = b.binary(kOpMul, skip, g);
        const int32_t q = b.binary(kOpAdd, m, p);
        const int32_t r = b.unary(kOpRelu, b.conv(q, ch, 1, 1, kPadValid));
        const int32_t d = b.unary(kOpRelu, b.depthwise(r, 3, 1, kPadSame));
        return b.binary(kOpAdd, r, d);
    };
    // For a 144x256 input the skips are 18x32x24, 36x64x16 and 72x128x16, from deepest to
    // shallowest.
    u = decoder(u, c, 24);
    u = decoder(u, a, 16);
    u = decoder(u, stem, 16);
    // The last doubling is a learned one: a 2x2 kernel at stride 2 brings the single-channel mask
    // back to the input size.
    const int32_t out = b.unary(kOpSigmoid, b.transposeConv(u, 1, 2, 2));
    return b.finish(out, -1);
}

// The encoder takes 224 down to 7 in five halvings and the decoder doubles five times back to 224.
// Activations are fused into the convolution records here, so they add no operators. The generator
// rejects this plan if its weight total differs from kDepthWeightCount.
ModelTables planDepthModel() {
    using fx::kPadSame, fx::kPadValid, fx::kActRelu, fx::kActRelu6;
    PlanBuilder b(fx::TensorShape{1, 224, 224, 3});
    int32_t x = b.conv(b.pad(0, 1, 1, 1, 1, 0, 0), 16, 3, 2, kPadValid, kActRelu6);
    struct Pair {
        int32_t stride, cout;
    };
    static constexpr Pair kPairs[] = {{1, 56},  {2, 88},  {1, 120}, {2, 144}, {1, 256},
                                      {2, 408}, {1, 376}, {1, 272}, {1, 288}, {1, 296},
                                      {1, 328}, {2, 480}, {1, 512}};
    std::vector<int32_t> skips;  // outputs of pairs 1, 3, 5 at 112, 56 and 28
    for (const Pair& p : kPairs) {
        if (p.stride == 2) {
            // One cell of explicit padding per side with Valid gives the same extent as Same, (114
            // - 3) / 2 + 1 = 56 from 112, but it is a separate operator with its own tensor.
            x = b.depthwise(b.pad(x, 1, 1, 1, 1, 0, 0), 3, 2, kPadValid, kActRelu6);
        } else {
            x = b.depthwise(x, 3, 1, kPadSame, kActRelu6);
        }
        x = b.conv(x, p.cout, 1, 1, kPadSame, kActRelu6);
        // Selects by output width, which works because these three values each occur once in
        // kPairs.
        if (p.cout == 56 || p.cout == 120 || p.cout == 256) skips.push_back(x);
    }
    static constexpr int32_t kDecoderChannels[] = {200, 256, 120, 56, 16};
    for (int32_t stageIndex = 0; stageIndex < 5; ++stageIndex) {
        x = b.depthwise(x, 5, 1, kPadSame, kActRelu);
        x = b.conv(x, kDecoderChannels[stageIndex], 1, 1, kPadSame, kActRelu);
        x = b.resizeDouble(x, true, false, false);
        if (stageIndex >= 1 && stageIndex <= 3) {
            // Skips are used in reverse: stage 1 reaches 28x28x256 and takes skips[2], stage 2
            // takes the 56x56x120 one, stage 3 the 112x112x56 one. The decoder widths of these
            // stages must equal the skip widths.
            x = b.binary(fx::kOpAdd, x, skips[static_cast<size_t>(3 - stageIndex)]);
        }
    }
    x = b.conv(x, 1, 1, 1, kPadSame, kActRelu);
    return b.finish(x, -1);
}

}  // namespace modelgen
