// Hand-computed cases for each operator, checked with every kernel table the
// CPU offers. Inputs are small integers or binary fractions wherever the order
// of summation must not blur the expected value.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "nn_test_support.h"

using namespace nntest;
using fx::nn::Isa;

namespace {

void expectBits(const std::vector<float>& got, const std::vector<float>& want, const fx::TensorShape& s,
                const std::string& label) {
    ASSERT_EQ(got.size(), want.size()) << label;
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::bit_cast<uint32_t>(got[i]) != std::bit_cast<uint32_t>(want[i])) {
            FAIL() << label << ": first mismatch at " << coord(s, i) << " got " << got[i] << " want " << want[i];
        }
    }
}

void expectAllIsas(const OpCase& c, const std::vector<float>& want, const std::string& name) {
    for (Isa isa : supportedIsas()) {
        expectBits(c.run(*fx::nn::kernelsFor(isa)), want, c.out, name + " [" + fx::nn::isaName(isa) + "]");
    }
}

std::vector<float> iota(size_t n, float start = 1.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
    return v;
}

}  // namespace

TEST(ConvKernels, SamePaddingPutsTheLargerHalfAtTheBottomRight) {
    // 5x5 stride 2 Same, 8x8 -> 4x4: total padding 3, padTop = padLeft = 1.
    // All ones: each output counts its valid taps; rows reach 4,5,5,3 input rows.
    OpCase c;
    c.rec = record(fx::kOpConv2D, 2, 2, fx::kPadSame, fx::kActNone, 5, 5);
    c.in = {1, 8, 8, 1};
    c.out = {1, 4, 4, 1};
    c.x.assign(64, 1.0f);
    c.weights.assign(25, 1.0f);
    c.bias = {0.5f};
    const float valid[4] = {4, 5, 5, 3};
    std::vector<float> want(16);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) want[static_cast<size_t>(y * 4 + x)] = 0.5f + valid[y] * valid[x];
    expectAllIsas(c, want, "conv 5x5 s2 same");
}

TEST(ConvKernels, SameStride2OnEvenRowsHasNoTopPadding) {
    // 3x3 stride 2 Same, 6 rows -> 3: total padding 1, all of it at the bottom.
    OpCase c;
    c.rec = record(fx::kOpConv2D, 1, 2, fx::kPadSame, fx::kActNone, 3, 1);
    c.in = {1, 6, 1, 1};
    c.out = {1, 3, 1, 1};
    c.x = iota(6);
    c.weights = {1, 1, 1};
    c.bias = {0};
    expectAllIsas(c, {1 + 2 + 3, 3 + 4 + 5, 5 + 6}, "conv 3x1 s2 same");
}

TEST(ConvKernels, MultiChannelGeneralAndPointwiseMatchNaiveConvolution) {
    // Integer data keeps every partial sum exact, so any summation order gives
    // the naive result; the naive loop reads the kernel in its stored layout.
    struct Shape {
        int inH, inW, cin, cout, k, stride, pad, act;
    };
    const Shape shapes[] = {{7, 9, 3, 5, 3, 2, fx::kPadSame, fx::kActNone},
                            {6, 5, 2, 19, 3, 1, fx::kPadValid, fx::kActRelu},
                            {5, 7, 4, 37, 1, 1, fx::kPadSame, fx::kActRelu6},
                            {9, 9, 3, 24, 5, 2, fx::kPadSame, fx::kActNone}};
    for (const Shape& s : shapes) {
        const int outH = s.pad == fx::kPadSame ? (s.inH + s.stride - 1) / s.stride : (s.inH - s.k) / s.stride + 1;
        const int outW = s.pad == fx::kPadSame ? (s.inW + s.stride - 1) / s.stride : (s.inW - s.k) / s.stride + 1;
        OpCase c;
        c.rec = record(fx::kOpConv2D, s.stride, s.stride, s.pad, s.act, s.k, s.k);
        c.in = {1, s.inH, s.inW, s.cin};
        c.out = {1, outH, outW, s.cout};
        c.x.resize(sizeOf(c.in));
        for (size_t i = 0; i < c.x.size(); ++i) c.x[i] = static_cast<float>(static_cast<int>(i * 7 % 11) - 5);
        // Stored [Cout][k][k][Cin], converted to the kernels' [k][k][Cin][Cout].
        std::vector<float> stored(static_cast<size_t>(s.cout * s.k * s.k * s.cin));
        for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<float>(static_cast<int>(i * 5 % 7) - 3);
        c.weights.resize(stored.size());
        for (int co = 0; co < s.cout; ++co)
            for (int t = 0; t < s.k * s.k; ++t)
                for (int ci = 0; ci < s.cin; ++ci)
                    c.weights[static_cast<size_t>((t * s.cin + ci) * s.cout + co)] =
                        stored[static_cast<size_t>((co * s.k * s.k + t) * s.cin + ci)];
        c.bias.resize(static_cast<size_t>(s.cout));
        for (int co = 0; co < s.cout; ++co) c.bias[static_cast<size_t>(co)] = static_cast<float>(co % 3);
        const int padTop = s.pad == fx::kPadSame ? std::max(0, s.k + s.stride * (outH - 1) - s.inH) / 2 : 0;
        const int padLeft = s.pad == fx::kPadSame ? std::max(0, s.k + s.stride * (outW - 1) - s.inW) / 2 : 0;
        std::vector<float> want(sizeOf(c.out));
        for (int oy = 0; oy < outH; ++oy)
            for (int ox = 0; ox < outW; ++ox)
                for (int co = 0; co < s.cout; ++co) {
                    double sum = c.bias[static_cast<size_t>(co)];
                    for (int ky = 0; ky < s.k; ++ky)
                        for (int kx = 0; kx < s.k; ++kx) {
                            const int iy = oy * s.stride - padTop + ky, ix = ox * s.stride - padLeft + kx;
                            if (iy < 0 || ix < 0 || iy >= s.inH || ix >= s.inW) continue;
                            for (int ci = 0; ci < s.cin; ++ci)
                                sum += c.x[static_cast<size_t>((iy * s.inW + ix) * s.cin + ci)] *
                                       stored[static_cast<size_t>(((co * s.k + ky) * s.k + kx) * s.cin + ci)];
                        }
                    if (s.act == fx::kActRelu) sum = std::max(sum, 0.0);
                    if (s.act == fx::kActRelu6) sum = std::min(std::max(sum, 0.0), 6.0);
                    want[static_cast<size_t>((oy * outW + ox) * s.cout + co)] = static_cast<float>(sum);
                }
        expectAllIsas(c, want,
                      "conv k" + std::to_string(s.k) + " s" + std::to_string(s.stride) + " cin" +
                          std::to_string(s.cin) + " cout" + std::to_string(s.cout));
    }
}

TEST(ConvKernels, DepthwiseSkipsTapsOutsideAndAppliesRelu6) {
    // 3x3 depthwise Same on 3x3 x 2 channels, kernel all ones: channel 0 sums
    // its neighbourhood, channel 1 (values x10, minus 100) is clamped by Relu6.
    OpCase c;
    c.rec = record(fx::kOpDepthwiseConv2D, 1, 1, fx::kPadSame, fx::kActRelu6, 3, 3);
    c.in = c.out = {1, 3, 3, 2};
    for (int i = 0; i < 9; ++i) {
        c.x.push_back(static_cast<float>(i + 1));
        c.x.push_back(static_cast<float>((i + 1) * 10) - 100.0f);
    }
    c.weights.assign(18, 1.0f);
    c.bias = {0.0f, 0.0f};
    // Channel 0 neighbourhood sums of 1..9; channel 1 sum = 10*s0 - 100*count.
    const float s0[9] = {12, 21, 16, 27, 45, 33, 24, 39, 28};
    const float n[9] = {4, 6, 4, 6, 9, 6, 4, 6, 4};
    std::vector<float> want;
    for (int i = 0; i < 9; ++i) {
        want.push_back(std::min(6.0f, s0[i]));
        const float v = 10 * s0[i] - 100 * n[i];
        want.push_back(v < 0 ? 0.0f : (v > 6 ? 6.0f : v));
    }
    expectAllIsas(c, want, "depthwise 3x3 same relu6");
}

TEST(ConvKernels, TransposeConvGivesEveryOutputExactlyOneTap) {
    // 2x2 stride 2 from 2x3 x 2 channels to 4x6 x 3 channels:
    // Y[2iy+ky][2ix+kx][co] = bias[co] + sum_ci X[iy][ix][ci] * W[co][ky][kx][ci].
    OpCase c;
    c.rec = record(fx::kOpTransposeConv2D, 2, 2, fx::kPadValid, fx::kActRelu, 2, 2);  // activation not read
    c.in = {1, 2, 3, 2};
    c.out = {1, 4, 6, 3};
    c.x = iota(12, -6.0f);
    c.weights.resize(3 * 2 * 2 * 2);
    for (size_t i = 0; i < c.weights.size(); ++i) c.weights[i] = static_cast<float>(static_cast<int>(i % 5) - 2);
    c.bias = {1, -2, 0.5f};
    std::vector<float> want(sizeOf(c.out));
    for (int iy = 0; iy < 2; ++iy)
        for (int ix = 0; ix < 3; ++ix)
            for (int ky = 0; ky < 2; ++ky)
                for (int kx = 0; kx < 2; ++kx)
                    for (int co = 0; co < 3; ++co) {
                        float d = 0;
                        for (int ci = 0; ci < 2; ++ci)
                            d += c.x[static_cast<size_t>((iy * 3 + ix) * 2 + ci)] *
                                 c.weights[static_cast<size_t>(((co * 2 + ky) * 2 + kx) * 2 + ci)];
                        want[static_cast<size_t>(((2 * iy + ky) * 6 + 2 * ix + kx) * 3 + co)] = c.bias[static_cast<size_t>(co)] + d;
                    }
    expectAllIsas(c, want, "transpose conv 2x2 s2");
}

TEST(ConvKernels, TransposeConvOverlappingTapsAddInInputOrder) {
    // 3-tap kernel, stride 1, one channel: the output is the full correlation,
    // padding (3 + 1*(4-1) - 4)/2 = 1 so output 4 = input 4.
    OpCase c;
    c.rec = record(fx::kOpTransposeConv2D, 1, 1, fx::kPadSame, fx::kActNone, 1, 3);
    c.in = {1, 1, 4, 1};
    c.out = {1, 1, 4, 1};
    c.x = {1, 2, 3, 4};
    c.weights = {1, 10, 100};
    c.bias = {0};
    // ox = ix - 1 + kx: out[o] = x[o+1]*1 + x[o]*10 + x[o-1]*100.
    expectAllIsas(c, {2 + 10, 3 + 20 + 100, 4 + 30 + 200, 40 + 300}, "transpose conv overlapping");
}

TEST(ElementwiseKernels, ActivationsAtTheirEdges) {
    struct Case {
        int32_t type;
        float x, want;
    };
    const float sixth = 0.16666667f;
    const Case cases[] = {
        {fx::kOpHardSwish, -3.0f, -0.0f},  // -3 * (+0): a zero with the sign of x
            {fx::kOpHardSwish, 3.0f, 3.0f},      {fx::kOpHardSwish, 1.0f, 4.0f * sixth},
        {fx::kOpHardSwish, -4.0f, -0.0f},    {fx::kOpHardSwish, 10.0f, (10.0f * 6.0f) * sixth},
        {fx::kOpRelu, -2.0f, 0.0f},          {fx::kOpRelu, 2.5f, 2.5f},           {fx::kOpRelu, -0.0f, 0.0f},
        {fx::kOpRelu6, -1.0f, 0.0f},         {fx::kOpRelu6, 7.0f, 6.0f},          {fx::kOpRelu6, 5.5f, 5.5f},
        {fx::kOpSigmoid, 0.0f, 0.5f},        {fx::kOpSigmoid, -200.0f, 0.0f},     {fx::kOpSigmoid, 200.0f, 1.0f},
        {fx::kOpSigmoid, 1.0f, 1.0f / (static_cast<float>(std::exp(-1.0)) + 1.0f)},
    };
    for (const Case& k : cases) {
        // 21 copies: full vectors plus a partial tail at every width.
        OpCase c;
        c.rec = record(k.type);
        c.in = c.out = {1, 1, 3, 7};
        c.x.assign(21, k.x);
        expectAllIsas(c, std::vector<float>(21, k.want), "type " + std::to_string(k.type) + " x=" + std::to_string(k.x));
    }
}

TEST(ElementwiseKernels, AddAndMulBroadcastAPerChannelOperand) {
    struct Case {
        int32_t type;
        bool vectorFirst;
        int32_t activation;
    };
    const Case cases[] = {{fx::kOpAdd, false, fx::kActNone}, {fx::kOpAdd, true, fx::kActRelu},
                          {fx::kOpMul, false, fx::kActNone}, {fx::kOpMul, true, fx::kActRelu6}};
    for (const Case& k : cases) {
        OpCase c;
        c.rec = record(k.type, 1, 1, 0, k.activation);
        c.out = {1, 3, 2, 5};
        const std::vector<float> map = iota(30, -10.0f), vec = {1, -2, 0.5f, 4, -8};
        c.in = k.vectorFirst ? fx::TensorShape{1, 1, 1, 5} : c.out;
        c.in2 = k.vectorFirst ? c.out : fx::TensorShape{1, 1, 1, 5};
        c.x = k.vectorFirst ? vec : map;
        c.x2 = k.vectorFirst ? map : vec;
        std::vector<float> want(30);
        for (size_t i = 0; i < 30; ++i) {
            float v = k.type == fx::kOpAdd ? map[i] + vec[i % 5] : map[i] * vec[i % 5];
            if (k.activation == fx::kActRelu) v = std::max(v, 0.0f);
            if (k.activation == fx::kActRelu6) v = std::min(std::max(v, 0.0f), 6.0f);
            want[i] = v;
        }
        expectAllIsas(c, want, "binary type " + std::to_string(k.type) + (k.vectorFirst ? " vector first" : ""));
    }
}

TEST(ElementwiseKernels, AddOfEqualSizesIsElementByElement) {
    OpCase c;
    c.rec = record(fx::kOpAdd);
    c.in = c.in2 = c.out = {1, 2, 3, 3};
    c.x = iota(18);
    c.x2 = iota(18, 100.0f);
    std::vector<float> want(18);
    for (size_t i = 0; i < 18; ++i) want[i] = c.x[i] + c.x2[i];
    expectAllIsas(c, want, "add equal sizes");
}

TEST(PoolKernels, GlobalAverageOfAConstantMapIsThatConstant) {
    OpCase c;
    c.rec = record(fx::kOpGlobalAvgPool, 5, 5, fx::kPadValid, fx::kActNone, 5, 5);  // ignored fields
    c.in = {1, 5, 5, 19};
    c.out = {1, 1, 1, 19};
    c.x.assign(sizeOf(c.in), 0.75f);
    expectAllIsas(c, std::vector<float>(19, 0.75f), "global avg constant");
}

TEST(PoolKernels, WindowsWithoutValidTapsAndPlainWindows) {
    // Kernel 1 Same from 1x1 to 3x3: padding 1 each side, so only the centre
    // window sees the input; MaxPool leaves -1e30 (Relu then 0), AvgPool 0.
    struct Case {
        int32_t type, activation;
        float outside;
    };
    const Case cases[] = {{fx::kOpMaxPool, fx::kActNone, -1e30f}, {fx::kOpMaxPool, fx::kActRelu, 0.0f},
                          {fx::kOpAvgPool, fx::kActNone, 0.0f}};
    for (const Case& k : cases) {
        OpCase c;
        c.rec = record(k.type, 1, 1, fx::kPadSame, k.activation, 1, 1);
        c.in = {1, 1, 1, 2};
        c.out = {1, 3, 3, 2};
        c.x = {4.0f, -8.0f};
        std::vector<float> want(18, k.outside);
        want[8] = 4.0f;
        want[9] = k.activation == fx::kActRelu ? 0.0f : -8.0f;
        expectAllIsas(c, want, "pool without taps type " + std::to_string(k.type));
    }
    // 2x2 stride 2 Same from 4x4 to 2x2 needs no padding; 3x3 stride 2 Same
    // from 4x4 to 2x2 pads at the bottom/right, so the average divides by 4.
    OpCase mx;
    mx.rec = record(fx::kOpMaxPool, 2, 2, fx::kPadSame, fx::kActNone, 2, 2);
    mx.in = {1, 4, 4, 1};
    mx.out = {1, 2, 2, 1};
    mx.x = {1, 5, 2, 0, 3, 4, 8, 1, 0, 0, 1, 1, -1, 9, 2, 7};
    expectAllIsas(mx, {5, 8, 9, 7}, "max 2x2 s2");
    OpCase av = mx;
    av.rec = record(fx::kOpAvgPool, 2, 2, fx::kPadSame, fx::kActNone, 3, 3);
    // Windows rows/cols {0,1,2} and {2,3}: sums 24/9, 13/6, 11/6, 11/4.
    expectAllIsas(av, {24.0f / 9.0f, 13.0f / 6.0f, 11.0f / 6.0f, 11.0f / 4.0f}, "avg 3x3 s2 same");
}

TEST(ResizeKernels, BilinearHalfPixelDoublesWithClampedBorders) {
    // One column, 2 rows -> 4 rows: rows read x0, .75x0+.25x1, .25x0+.75x1, x1.
    OpCase c;
    c.rec = record(fx::kOpResize, 0, 1, 0);  // align corners off, half-pixel on, bilinear
    c.in = {1, 2, 1, 3};
    c.out = {1, 4, 1, 3};
    c.x = {4, 8, -4, 8, 16, 4};
    std::vector<float> want;
    const float w1[4] = {0, 0.25f, 0.75f, 1};
    for (int oy = 0; oy < 4; ++oy)
        for (int ch = 0; ch < 3; ++ch)
            want.push_back(c.x[static_cast<size_t>(ch)] * (1 - w1[oy]) + c.x[static_cast<size_t>(3 + ch)] * w1[oy]);
    expectAllIsas(c, want, "bilinear half-pixel x2");
}

TEST(ResizeKernels, BilinearAlignCornersAndNearest) {
    // Align corners, 3 columns -> 5: positions 0, .5, 1, 1.5, 2.
    OpCase c;
    c.rec = record(fx::kOpResize, 1, 0, 0);
    c.in = {1, 1, 3, 1};
    c.out = {1, 1, 5, 1};
    c.x = {2, 6, 10};
    expectAllIsas(c, {2, 4, 6, 8, 10}, "bilinear align corners");
    // Nearest x2: output rows 2k and 2k+1 copy input row k (fields 4, 5 ignored).
    OpCase n;
    n.rec = record(fx::kOpResize, 1, 1, 1);
    n.in = {1, 2, 2, 2};
    n.out = {1, 4, 4, 2};
    n.x = iota(8);
    std::vector<float> want;
    for (int oy = 0; oy < 4; ++oy)
        for (int ox = 0; ox < 4; ++ox)
            for (int ch = 0; ch < 2; ++ch) want.push_back(n.x[static_cast<size_t>(((oy / 2) * 2 + ox / 2) * 2 + ch)]);
    expectAllIsas(n, want, "nearest x2");
}

TEST(LayoutKernels, PadPlacesTheInputAndClearsTheRestOnEveryRun) {
    // Rows before 1, columns before 2, channels before 1; output 4x5x4 from 2x2x2.
    OpCase c;
    c.rec = record(fx::kOpPad, 1, 1, 2, 0);
    c.rec.activation = 1;
    c.rec.weightOffset = 1;
    c.rec.biasOffset = 1;
    c.in = {1, 2, 2, 2};
    c.out = {1, 4, 5, 4};
    c.x = iota(8);
    std::vector<float> want(sizeOf(c.out), 0.0f);
    for (int iy = 0; iy < 2; ++iy)
        for (int ix = 0; ix < 2; ++ix)
            for (int ch = 0; ch < 2; ++ch)
                want[static_cast<size_t>(((1 + iy) * 5 + 2 + ix) * 4 + 1 + ch)] = c.x[static_cast<size_t>((iy * 2 + ix) * 2 + ch)];
    for (Isa isa : supportedIsas()) {
        // A stale output (as left by an earlier run) must be cleared.
        expectBits(c.run(*fx::nn::kernelsFor(isa), std::vector<float>(sizeOf(c.out), 7.0f)), want, c.out,
                   std::string("pad [") + fx::nn::isaName(isa) + "]");
    }
}

TEST(LayoutKernels, ConcatOnTheChannelAxisAndPlain) {
    OpCase ch;
    ch.rec = record(fx::kOpConcat, 3);
    ch.in = {1, 1, 2, 2};
    ch.in2 = {1, 1, 2, 3};
    ch.out = {1, 1, 2, 5};
    ch.x = {1, 2, 3, 4};
    ch.x2 = {10, 20, 30, 40, 50, 60};
    expectAllIsas(ch, {1, 2, 10, 20, 30, 3, 4, 40, 50, 60}, "concat channels");
    OpCase flat;
    flat.rec = record(fx::kOpConcat, 1);
    flat.in = {1, 1, 512, 1};
    flat.in2 = {1, 1, 384, 1};
    flat.out = {1, 1, 896, 1};
    flat.x = iota(512);
    flat.x2 = iota(384, 1000.0f);
    std::vector<float> want = flat.x;
    want.insert(want.end(), flat.x2.begin(), flat.x2.end());
    expectAllIsas(flat, want, "concat plain");
}

TEST(LayoutKernels, ReshapeCopiesTheCommonPrefix) {
    OpCase c;
    c.rec = record(fx::kOpReshape);
    c.in = {1, 2, 2, 3};
    c.out = {1, 1, 12, 1};
    c.x = iota(12);
    expectAllIsas(c, c.x, "reshape");
}

TEST(ElementwiseKernels, SigmoidMatchesTheLibraryExponentialRoundedToSingle) {
    // Independent formula: the C library's double exp, rounded once, then the
    // single-precision add and divide. Swept densely over the whole range
    // where the result is neither 0 nor 1, plus random single-precision bit
    // patterns (fixed seed).
    OpCase c;
    c.rec = record(fx::kOpSigmoid);
    for (float v = -110.0f; v <= 100.0f; v += 1.0f / 512.0f) c.x.push_back(v);
    std::mt19937 rng(99);
    std::uniform_int_distribution<uint32_t> bits(0, 0xFFFFFFFFu);
    while (c.x.size() < 400000) {
        const float v = std::bit_cast<float>(bits(rng));
        if (std::isfinite(v)) c.x.push_back(v);
    }
    c.x.push_back(std::numeric_limits<float>::infinity());
    c.x.push_back(-std::numeric_limits<float>::infinity());
    c.in = c.out = {1, 1, 1, static_cast<int>(c.x.size())};
    std::vector<float> want(c.x.size());
    for (size_t i = 0; i < c.x.size(); ++i) {
        const float e = static_cast<float>(std::exp(-static_cast<double>(c.x[i])));
        want[i] = 1.0f / (e + 1.0f);
    }
    for (Isa isa : supportedIsas()) {
        const std::vector<float> got = c.run(*fx::nn::kernelsFor(isa));
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
                << fx::nn::isaName(isa) << " x = " << c.x[i] << " (bits " << std::hex << std::bit_cast<uint32_t>(c.x[i]) << ")";
        }
    }
}

TEST(ResizeKernels, AlignCornersWithHalfPixelStaysInsideTheInput) {
    // 5 rows -> 2 with both flags: positions (o + 0.5) * 4 - 0.5 = 1.5 and 5.5.
    // The second lies past the last row; both neighbours are row 4 and the
    // weights (1 - 1.5) and 1.5 still add to 1.
    OpCase c;
    c.rec = record(fx::kOpResize, 1, 1, 0);
    c.in = {1, 5, 1, 1};
    c.out = {1, 2, 1, 1};
    c.x = {0, 8, 16, 24, 32};
    expectAllIsas(c, {8 * 0.5f + 16 * 0.5f, 32 * -0.5f + 32 * 1.5f}, "bilinear align corners + half-pixel");
}
