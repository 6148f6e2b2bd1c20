// halfToFloat and the load/run contract of NeuralNet, on hand-built tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "nn/neural_net.h"

namespace {

TEST(HalfToFloat, ConvertsEveryClassOfValue) {
    struct Case {
        uint16_t half;
        uint32_t floatBits;
    };
    const Case cases[] = {
        {0x0000, 0x00000000u},                          // +0
        {0x8000, 0x80000000u},                          // -0
        {0x3C00, std::bit_cast<uint32_t>(1.0f)},        // exponent 15, fraction 0
        {0xBC00, std::bit_cast<uint32_t>(-1.0f)},
        {0x7BFF, std::bit_cast<uint32_t>(65504.0f)},    // largest finite
        {0x0001, std::bit_cast<uint32_t>(0x1p-24f)},    // smallest subnormal
        {0x03FF, std::bit_cast<uint32_t>(1023.0f * 0x1p-24f)},  // largest subnormal
        {0x0400, std::bit_cast<uint32_t>(0x1p-14f)},    // smallest normal
        {0x3555, std::bit_cast<uint32_t>(0.333251953125f)},
        {0x7C00, 0x7F800000u},                          // +inf
        {0xFC00, 0xFF800000u},                          // -inf
        {0x7C01, 0x7FC00000u},                          // NaN, payload dropped
        {0x7E00, 0x7FC00000u},
        {0xFE3F, 0xFFC00000u},                          // negative-signed NaN
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::bit_cast<uint32_t>(fx::halfToFloat(c.half)), c.floatBits) << std::hex << "half 0x" << c.half;
    }
    // Every finite half agrees with its textbook value (sign, (m + 1024) 2^(e-25)).
    for (uint32_t h = 0; h < 0x10000u; ++h) {
        const uint32_t e = (h >> 10) & 31, m = h & 1023;
        if (e == 31) continue;
        const double mag = e == 0 ? std::ldexp(static_cast<double>(m), -24) : std::ldexp(static_cast<double>(m + 1024), static_cast<int>(e) - 25);
        const float want = static_cast<float>((h & 0x8000u) ? -mag : mag);
        ASSERT_EQ(std::bit_cast<uint32_t>(fx::halfToFloat(static_cast<uint16_t>(h))), std::bit_cast<uint32_t>(want)) << "half " << h;
    }
}

// A two-operator table: Conv2D 1x1 (2 -> 3 channels) then an unknown op code.
struct TinyModel {
    std::vector<fx::TensorShape> tensors{{1, 2, 2, 2}, {1, 2, 2, 3}, {1, 1, 1, 5}};
    std::vector<fx::OpRecord> ops;
    std::vector<uint16_t> weights;
    fx::ModelDesc desc{};

    explicit TinyModel(int32_t biasOffset, int32_t extraType = 0) {
        fx::OpRecord conv{};
        conv.type = fx::kOpConv2D;
        conv.input = 0;
        conv.input2 = -1;
        conv.output = 1;
        conv.strideX = conv.strideY = 1;
        conv.padMode = fx::kPadValid;
        conv.weightOffset = 0;
        conv.biasOffset = biasOffset;
        conv.kernelH = conv.kernelW = 1;
        fx::OpRecord unknown{};
        unknown.type = extraType;
        unknown.input = 1;
        unknown.input2 = 1;
        unknown.output = 2;
        ops = {conv, unknown};
        // Stored [co][ci]: w(co, ci) = co + 1 + 0.5 ci, as halves; bias 0.25, -1, 2.
        const uint16_t k[6] = {0x3C00, 0x3E00, 0x4000, 0x4100, 0x4200, 0x4300};  // 1,1.5,2,2.5,3,3.5
        const uint16_t b[3] = {0x3400, 0xBC00, 0x4000};
        weights.assign(k, k + 6);
        weights.insert(weights.end(), b, b + 3);
        desc = {tensors.data(), 3, ops.data(), 2, weights.data(), 9, 0, 1, -1, 1};
    }
};

TEST(NeuralNetLoad, FreshInstanceIsEmptyAndRunDoesNothing) {
    fx::NeuralNet net;
    EXPECT_FALSE(net.loaded());
    net.run();
    EXPECT_FALSE(net.loaded());
    EXPECT_EQ(net.inputData(), nullptr);
    EXPECT_EQ(net.outputData(0), nullptr);
}

TEST(NeuralNetLoad, ZeroedTensorsReorderedKernelAndOneOutputAnsweredTwice) {
    TinyModel m(6);
    fx::NeuralNet net;
    ASSERT_TRUE(net.load(m.desc));
    EXPECT_TRUE(net.loaded());
    EXPECT_EQ(net.outputData(0), net.outputData(1));
    for (int t = 0; t < 3; ++t) {
        const fx::TensorShape s = m.tensors[static_cast<size_t>(t)];
        for (int i = 0; i < s.h * s.w * s.c; ++i) ASSERT_EQ(net.tensorData(t)[i], 0.0f) << "tensor " << t << " index " << i;
    }
    // [co][ci] stored, [ci][co] prepared.
    const fx::AlignedFloats want = {1, 2, 3, 1.5f, 2.5f, 3.5f};
    EXPECT_EQ(net.operators()[0].weights, want);
    EXPECT_EQ(net.operators()[0].bias, (fx::AlignedFloats{0.25f, -1, 2}));
    EXPECT_TRUE(net.operators()[1].weights.empty());

    float* in = net.inputData();
    const float x[8] = {1, 2, 0, -1, 4, 0.5f, -2, 2};
    std::copy(x, x + 8, in);
    net.run();
    const float* y = net.outputData(0);
    for (int p = 0; p < 4; ++p)
        for (int co = 0; co < 3; ++co) {
            const float w0 = static_cast<float>(co + 1), w1 = w0 + 0.5f;
            const float b = co == 0 ? 0.25f : (co == 1 ? -1.0f : 2.0f);
            EXPECT_EQ(y[p * 3 + co], b + w0 * x[p * 2] + w1 * x[p * 2 + 1]) << "pixel " << p << " co " << co;
        }
    // The unknown operator left its output untouched.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(net.tensorData(2)[i], 0.0f);
}

TEST(NeuralNetLoad, NegativeBiasOffsetStartsFromZero) {
    TinyModel m(-1, 17);
    fx::NeuralNet net;
    ASSERT_TRUE(net.load(m.desc));
    EXPECT_EQ(net.operators()[0].bias, (fx::AlignedFloats{0, 0, 0}));
    net.inputData()[0] = 2.0f;
    net.run();
    EXPECT_EQ(net.outputData(0)[0], 2.0f);
    EXPECT_EQ(net.outputData(0)[2], 6.0f);
}

TEST(NeuralNetLoad, ReloadLeavesNoTraceOfTheEarlierModel) {
    TinyModel first(6);
    fx::NeuralNet net;
    ASSERT_TRUE(net.load(first.desc));
    for (int i = 0; i < 8; ++i) net.inputData()[i] = 3.0f;
    net.run();

    // Second model: one tensor of a different size, two outputs, no operators
    // that weigh anything.
    std::vector<fx::TensorShape> tensors{{1, 1, 3, 1}, {1, 1, 3, 1}, {1, 1, 6, 1}};
    fx::OpRecord cat{};
    cat.type = fx::kOpConcat;
    cat.input = 0;
    cat.input2 = 1;
    cat.output = 2;
    cat.strideX = 1;
    fx::ModelDesc second{tensors.data(), 3, &cat, 1, nullptr, 0, 0, 2, 0, 2};
    ASSERT_TRUE(net.load(second));
    EXPECT_EQ(net.operators().size(), 1u);
    EXPECT_EQ(net.tensorShapes().size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(net.inputData()[i], 0.0f);
    EXPECT_EQ(net.outputData(1), net.inputData());
    net.inputData()[1] = 5.0f;
    net.run();
    const float want[6] = {0, 5, 0, 0, 0, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(net.outputData(0)[i], want[i]) << i;
}

TEST(NeuralNetLoad, StemKernelIsReorderedOutputChannelFastest) {
    // 5x5, Cin 3, Cout 24: stored (co, ky, kx, ci) is found at
    // ((ky*5 + kx)*3 + ci)*24 + co. Each stored value is its own index as a half.
    std::vector<fx::TensorShape> tensors{{1, 8, 8, 3}, {1, 4, 4, 24}};
    fx::OpRecord conv{};
    conv.type = fx::kOpConv2D;
    conv.output = 1;
    conv.input2 = -1;
    conv.strideX = conv.strideY = 2;
    conv.biasOffset = 1800;
    conv.kernelH = conv.kernelW = 5;
    std::vector<uint16_t> weights(1824);
    // Integers up to 2048 are exact halves: 0x6400 is 1024, step 1 per unit.
    for (uint16_t i = 0; i < 1824; ++i)
        weights[i] = i < 1024 ? 0 : static_cast<uint16_t>(0x6400 + (i - 1024));
    fx::ModelDesc d{tensors.data(), 2, &conv, 1, weights.data(), 1824, 0, 1, -1, 1};
    fx::NeuralNet net;
    ASSERT_TRUE(net.load(d));
    const fx::AlignedFloats& w = net.operators()[0].weights;
    ASSERT_EQ(w.size(), 1800u);
    for (int co = 0; co < 24; ++co)
        for (int ky = 0; ky < 5; ++ky)
            for (int kx = 0; kx < 5; ++kx)
                for (int ci = 0; ci < 3; ++ci) {
                    const int stored = ((co * 5 + ky) * 5 + kx) * 3 + ci;
                    const float want = stored < 1024 ? 0.0f : static_cast<float>(stored);
                    ASSERT_EQ(w[static_cast<size_t>(((ky * 5 + kx) * 3 + ci) * 24 + co)], want) << co << ky << kx << ci;
                }
    EXPECT_EQ(net.operators()[0].bias[0], 1800.0f);
    EXPECT_EQ(net.operators()[0].bias[23], 1823.0f);
}

}  // namespace

namespace {

// A convolution followed by an elementwise operator, and then by an Add of
// that result and another tensor (here the convolution's own input, as in a
// residual block), is computed in one pass by the net; its outputs must hold
// what the operators give one after the other (checked with the scalar
// kernels run separately). An intermediate result is checked when the network
// also gives it out, so the pass must then store it. Cases: each convolution
// kind, with and without the elementwise operator, without the Add, with
// either operand order and with an Add that does not read the convolution
// (the input doubled: it must stay a step of its own), and with no second
// output or either intermediate as one.
TEST(NeuralNetRun, FusedElementwiseOperatorsGiveTheSeparateResults) {
    enum AddForm { kNoAdd, kResultFirst, kInputFirst, kInputTwice };
    const int32_t followers[] = {0, fx::kOpHardSwish, fx::kOpRelu, fx::kOpRelu6};
    constexpr int kH = 5, kW = 7, kC = 19;
    constexpr size_t kSize = static_cast<size_t>(kH) * kW * kC;
    for (int32_t convType : {fx::kOpConv2D, fx::kOpDepthwiseConv2D}) {
        for (int32_t follower : followers) {
            for (AddForm addForm : {kNoAdd, kResultFirst, kInputFirst, kInputTwice})
                for (int32_t secondOutput : {-1, 1, 2}) {
                    if (follower == 0 && addForm == kNoAdd) continue;
                    if (secondOutput == 2 && follower == 0) continue;
                    // Tensors: 0 input, 1 convolution, 2 elementwise result, 3 sum.
                    std::vector<fx::TensorShape> tensors(4, fx::TensorShape{1, kH, kW, kC});
                    std::vector<fx::OpRecord> ops(1);
                    ops[0].type = convType;
                    ops[0].input = 0;
                    ops[0].input2 = -1;
                    ops[0].output = 1;
                    ops[0].strideX = ops[0].strideY = 1;
                    ops[0].padMode = fx::kPadSame;
                    ops[0].kernelH = ops[0].kernelW = 3;
                    ops[0].biasOffset = convType == fx::kOpConv2D ? 9 * kC * kC : 9 * kC;
                    int32_t result = 1;
                    if (follower != 0) {
                        fx::OpRecord act{};
                        act.type = follower;
                        act.input = 1;
                        act.input2 = -1;
                        act.output = 2;
                        ops.push_back(act);
                        result = 2;
                    }
                    if (addForm != kNoAdd) {
                        fx::OpRecord sum{};
                        sum.type = fx::kOpAdd;
                        sum.input = addForm == kResultFirst ? result : 0;
                        sum.input2 = addForm == kInputFirst ? result : 0;
                        sum.output = 3;
                        sum.activation = follower == fx::kOpRelu ? fx::kActRelu6 : fx::kActNone;
                        ops.push_back(sum);
                    }
                    const size_t count = static_cast<size_t>(ops[0].biasOffset) + kC;
                    std::vector<uint16_t> weights(count);
                    uint32_t state = 7;
                    for (uint16_t& h : weights) {  // halves in (-2, 2), random signs
                        state = state * 1103515245u + 12345u;
                        h = static_cast<uint16_t>(((state >> 16) % 0x3FFFu) | ((state >> 5) & 0x8000u));
                    }
                    const fx::ModelDesc d{tensors.data(),
                                          4,
                                          ops.data(),
                                          static_cast<int32_t>(ops.size()),
                                          weights.data(),
                                          static_cast<int32_t>(count),
                                          0,
                                          static_cast<int32_t>(ops.back().output),
                                          secondOutput,
                                          secondOutput >= 0 ? 2 : 1};
                    for (fx::nn::Isa isa : {fx::nn::Isa::kScalar, fx::nn::bestIsa()}) {
                        const fx::nn::Isa previous = fx::nn::activeIsa();
                        fx::nn::forceIsa(isa);
                        fx::NeuralNet net;
                        net.load(d);
                        for (size_t i = 0; i < kSize; ++i)
                            net.inputData()[i] = static_cast<float>((i * 37) % 23) * 0.25f - 2.5f;
                        net.run();
                        fx::nn::forceIsa(previous);

                        // The same operators, one after the other, scalar kernels.
                        const fx::nn::KernelTable& ref = *fx::nn::kernelsFor(fx::nn::Isa::kScalar);
                        std::vector<std::vector<float>> want(4, std::vector<float>(kSize));
                        for (size_t k = 0; k < ops.size(); ++k) {
                            fx::nn::OpArgs a;
                            a.rec = ops[k];
                            a.x = ops[k].input == 0 ? net.inputData() : want[ops[k].input].data();
                            if (ops[k].input2 >= 0)
                                a.x2 = ops[k].input2 == 0 ? net.inputData() : want[ops[k].input2].data();
                            a.y = want[ops[k].output].data();
                            a.in = a.in2 = a.out = tensors[0];
                            a.xSize = a.x2Size = a.ySize = kSize;
                            a.weights = net.operators()[0].weights.data();
                            a.bias = net.operators()[0].bias.data();
                            ref.op[ops[k].type](a);
                        }
                        for (int k : {0, 1}) {
                            const float* got = net.outputData(k);
                            const int32_t t = k == 0 || secondOutput < 0 ? ops.back().output : secondOutput;
                            for (size_t i = 0; i < kSize; ++i)
                                ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[t][i]))
                                    << "conv " << convType << " then " << follower << ", add form " << addForm
                                    << ", second output " << secondOutput << " [" << fx::nn::isaName(isa) << "] tensor "
                                    << t << " index " << i;
                        }
                    }
                }
        }
    }
}

// A zero Pad whose result only the next Valid convolution reads is folded
// into that convolution, which then skips the taps on the zeros: the output
// must keep the bits of Pad and convolution run one after the other. Cases:
// both convolution kinds, strides 1 and 2, zeros before and after or after
// only, input with exact zeros; plus a corner built so that skipping would
// change a zero's sign (bias -0, the taps on the padding positive, the others
// negative, zero input there): that convolution keeps its Pad.
TEST(NeuralNetRun, PadFoldedIntoValidConvolutionGivesTheSeparateResults) {
    struct Case {
        int32_t convType, stride, before, after;
        bool negativeZeroCorner;
    };
    const Case cases[] = {
        {fx::kOpConv2D, 2, 1, 1, false},          {fx::kOpConv2D, 1, 1, 1, false},
        {fx::kOpDepthwiseConv2D, 2, 1, 1, false}, {fx::kOpDepthwiseConv2D, 1, 0, 1, false},
        {fx::kOpDepthwiseConv2D, 2, 2, 2, false}, {fx::kOpConv2D, 2, 1, 1, true},
        {fx::kOpDepthwiseConv2D, 1, 1, 1, true},
    };
    constexpr int kH = 9, kW = 11, kC = 19, kK = 3;
    for (const Case& c : cases) {
        const int ph = kH + c.before + c.after, pw = kW + c.before + c.after;
        const int oh = (ph - kK) / c.stride + 1, ow = (pw - kK) / c.stride + 1;
        const int cout = kC;
        std::vector<fx::TensorShape> tensors{{1, kH, kW, kC}, {1, ph, pw, kC}, {1, oh, ow, cout}};
        std::vector<fx::OpRecord> ops(2);
        ops[0].type = fx::kOpPad;
        ops[0].input = 0;
        ops[0].input2 = -1;
        ops[0].output = 1;
        ops[0].strideX = c.before;  // rows before
        ops[0].padMode = c.before;  // columns before
        ops[1].type = c.convType;
        ops[1].input = 1;
        ops[1].input2 = -1;
        ops[1].output = 2;
        ops[1].strideX = ops[1].strideY = c.stride;
        ops[1].padMode = fx::kPadValid;
        ops[1].kernelH = ops[1].kernelW = kK;
        const bool depthwise = c.convType == fx::kOpDepthwiseConv2D;
        const int perTap = depthwise ? cout : kC * cout;
        ops[1].biasOffset = kK * kK * perTap;
        std::vector<uint16_t> weights(static_cast<size_t>(ops[1].biasOffset + cout));
        uint32_t state = 11;
        for (uint16_t& h : weights) {
            state = state * 1103515245u + 12345u;
            h = static_cast<uint16_t>(((state >> 16) % 0x3FFFu) | ((state >> 5) & 0x8000u));
        }
        if (c.negativeZeroCorner) {
            // Output channel 0 at output (0, 0): taps in row 0 or column 0 fall
            // on the padding; make those weights positive, the rest negative.
            // Table layouts: depthwise [kh][kw][C], Conv2D [Cout][kh][kw][Cin].
            for (int ky = 0; ky < kK; ++ky)
                for (int kx = 0; kx < kK; ++kx)
                    for (int ci = 0; ci < (depthwise ? 1 : kC); ++ci) {
                        const int tap = ky * kK + kx;
                        uint16_t& h = weights[static_cast<size_t>(depthwise ? tap * cout : tap * kC + ci)];
                        h = static_cast<uint16_t>((h & 0x7FFFu) | (ky == 0 || kx == 0 ? 0u : 0x8000u));
                    }
            weights[static_cast<size_t>(ops[1].biasOffset)] = 0x8000;  // -0
        }
        const fx::ModelDesc d{
            tensors.data(), 3, ops.data(), 2, weights.data(), static_cast<int32_t>(weights.size()), 0, 2, -1, 1};
        for (fx::nn::Isa isa : {fx::nn::Isa::kScalar, fx::nn::bestIsa()}) {
            const fx::nn::Isa previous = fx::nn::activeIsa();
            fx::nn::forceIsa(isa);
            fx::NeuralNet net;
            net.load(d);
            float* x = net.inputData();
            for (int i = 0; i < kH * kW * kC; ++i) {
                const int pixel = i / kC;
                const bool corner = c.negativeZeroCorner && pixel / kW < kK && pixel % kW < kK;
                x[i] = corner || i % 5 == 0 ? 0.0f : static_cast<float>((i * 37) % 23) * 0.25f - 2.5f;
            }
            net.run();
            fx::nn::forceIsa(previous);
            EXPECT_EQ(net.stepArgs(0).rec.type, c.negativeZeroCorner ? fx::kOpPad : 0)
                << "the Pad is folded unless a -0 bias could show";

            // Pad, then the convolution, each by its scalar kernel.
            const fx::nn::KernelTable& ref = *fx::nn::kernelsFor(fx::nn::Isa::kScalar);
            std::vector<float> padded(static_cast<size_t>(ph) * pw * kC), want(static_cast<size_t>(oh) * ow * cout);
            auto runScalar = [&](const fx::OpRecord& rec, const float* src, size_t srcSize, int in, float* dst,
                                 size_t dstSize, int out) {
                fx::nn::OpArgs a;
                a.rec = rec;
                a.x = src;
                a.y = dst;
                a.in = tensors[static_cast<size_t>(in)];
                a.out = tensors[static_cast<size_t>(out)];
                a.xSize = srcSize;
                a.ySize = dstSize;
                a.weights = net.operators()[1].weights.data();
                a.bias = net.operators()[1].bias.data();
                ref.op[rec.type](a);
            };
            runScalar(ops[0], net.inputData(), static_cast<size_t>(kH) * kW * kC, 0, padded.data(), padded.size(), 1);
            runScalar(ops[1], padded.data(), padded.size(), 1, want.data(), want.size(), 2);
            if (c.negativeZeroCorner) {
                ASSERT_EQ(std::bit_cast<uint32_t>(want[0]), 0u) << "the fixture's +0 corner";
            }
            const float* got = net.outputData(0);
            for (size_t i = 0; i < want.size(); ++i)
                ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
                    << "conv " << c.convType << " stride " << c.stride << " pad " << c.before << "/" << c.after
                    << (c.negativeZeroCorner ? " -0 corner" : "") << " [" << fx::nn::isaName(isa) << "] index " << i;
        }
    }
}

// An Add right after a nearest-neighbour Resize joins the Resize's pass: the
// outputs must hold what the two operators give one after the other. Cases:
// either operand order, with and without the Add's activation, channel counts
// with and without a partial lane group, the upsampled tensor also given out.
TEST(NeuralNetRun, AddFusedIntoNearestResizeGivesTheSeparateResults) {
    constexpr int kH = 3, kW = 5;
    for (int channels : {16, 19})
        for (bool resizedFirst : {true, false})
            for (int32_t activation : {fx::kActNone, fx::kActRelu})
                for (bool resizedIsOutput : {false, true}) {
                    const int c = channels;
                    // Tensors: 0 input, 1 upsampled, 2 the other operand (input, 2x bilinear), 3 sum.
                    std::vector<fx::TensorShape> tensors{
                        {1, kH, kW, c}, {1, 2 * kH, 2 * kW, c}, {1, 2 * kH, 2 * kW, c}, {1, 2 * kH, 2 * kW, c}};
                    std::vector<fx::OpRecord> ops(3);
                    ops[0].type = fx::kOpResize;  // bilinear: input -> 2, the other operand
                    ops[0].input = 0;
                    ops[0].input2 = -1;
                    ops[0].output = 2;
                    ops[1] = ops[0];  // nearest: input -> 1
                    ops[1].output = 1;
                    ops[1].padMode = 1;
                    ops[2].type = fx::kOpAdd;
                    ops[2].input = resizedFirst ? 1 : 2;
                    ops[2].input2 = resizedFirst ? 2 : 1;
                    ops[2].output = 3;
                    ops[2].activation = activation;
                    const fx::ModelDesc d{
                        tensors.data(),         4, ops.data(), 3, nullptr, 0, 0, 3, resizedIsOutput ? 1 : -1,
                        resizedIsOutput ? 2 : 1};
                    for (fx::nn::Isa isa : {fx::nn::Isa::kScalar, fx::nn::bestIsa()}) {
                        const fx::nn::Isa previous = fx::nn::activeIsa();
                        fx::nn::forceIsa(isa);
                        fx::NeuralNet net;
                        net.load(d);
                        for (int i = 0; i < kH * kW * c; ++i)
                            net.inputData()[i] = static_cast<float>((i * 37) % 23) * 0.25f - 2.5f;
                        net.run();
                        fx::nn::forceIsa(previous);
                        EXPECT_EQ(net.stepArgs(2).rec.type, 0) << "the Add joins the Resize";

                        const size_t n = static_cast<size_t>(4 * kH * kW * c);
                        std::vector<float> up(n), want(n);
                        for (int oy = 0; oy < 2 * kH; ++oy)
                            for (int ox = 0; ox < 2 * kW; ++ox)
                                for (int ch = 0; ch < c; ++ch)
                                    up[(static_cast<size_t>(oy) * 2 * kW + ox) * c + ch] =
                                        net.inputData()[(static_cast<size_t>(oy / 2) * kW + ox / 2) * c + ch];
                        const float* other = net.tensorData(2);
                        for (size_t i = 0; i < n; ++i) {
                            const float v = resizedFirst ? up[i] + other[i] : other[i] + up[i];
                            want[i] = activation == fx::kActRelu ? (v > 0.0f ? v : 0.0f) : v;
                        }
                        for (size_t i = 0; i < n; ++i) {
                            ASSERT_EQ(std::bit_cast<uint32_t>(net.outputData(0)[i]), std::bit_cast<uint32_t>(want[i]))
                                << c << " channels, resized first " << resizedFirst << ", activation " << activation
                                << " [" << fx::nn::isaName(isa) << "] index " << i;
                            if (resizedIsOutput) {
                                ASSERT_EQ(net.outputData(1)[i], up[i]) << "upsampled tensor, index " << i;
                            }
                        }
                    }
                }
}

// An Add right after a Mul joins the Mul's pass (a squeeze-excitation scale
// and its residual connection): the outputs must hold what the two operators
// give one after the other. Cases: a per-channel scale or a full operand,
// either Add operand order, the Mul's and the Add's activations, channel
// counts with and without a partial lane group, the product also given out.
TEST(NeuralNetRun, AddFusedIntoMulGivesTheSeparateResults) {
    constexpr int kH = 3, kW = 5;
    struct Case {
        int channels;
        bool perChannelScale, productFirst;
        int32_t mulActivation, addActivation;
        bool productIsOutput;
    };
    const Case cases[] = {
        {16, true, false, fx::kActNone, fx::kActNone, false},  {19, true, true, fx::kActNone, fx::kActRelu, false},
        {19, false, false, fx::kActRelu, fx::kActNone, false}, {16, false, true, fx::kActRelu6, fx::kActRelu, false},
        {19, true, false, fx::kActNone, fx::kActNone, true},   {19, true, true, fx::kActNone, fx::kActNone, false},
    };
    for (const Case& c : cases) {
        const int ch = c.channels;
        const fx::TensorShape full{1, kH, kW, ch};
        // Tensors: 0 input, 1 scale (input pooled, or input through Relu), 2 product, 3 sum.
        std::vector<fx::TensorShape> tensors{full, c.perChannelScale ? fx::TensorShape{1, 1, 1, ch} : full, full, full};
        std::vector<fx::OpRecord> ops(3);
        ops[0].type = c.perChannelScale ? fx::kOpGlobalAvgPool : fx::kOpRelu;
        ops[0].input = 0;
        ops[0].input2 = -1;
        ops[0].output = 1;
        ops[1].type = fx::kOpMul;
        ops[1].input = 0;
        ops[1].input2 = 1;
        ops[1].output = 2;
        ops[1].activation = c.mulActivation;
        ops[2].type = fx::kOpAdd;
        ops[2].input = c.productFirst ? 2 : 0;
        ops[2].input2 = c.productFirst ? 0 : 2;
        ops[2].output = 3;
        ops[2].activation = c.addActivation;
        const int32_t secondOutput = c.productIsOutput ? 2 : -1;
        const fx::ModelDesc d{tensors.data(),          4, ops.data(), 3, nullptr, 0, 0, 3, secondOutput,
                              secondOutput < 0 ? 1 : 2};
        for (fx::nn::Isa isa : {fx::nn::Isa::kScalar, fx::nn::bestIsa()}) {
            const fx::nn::Isa previous = fx::nn::activeIsa();
            fx::nn::forceIsa(isa);
            fx::NeuralNet net;
            net.load(d);
            for (int i = 0; i < kH * kW * ch; ++i)
                net.inputData()[i] = static_cast<float>((i * 37) % 23) * 0.75f - 7.5f;
            net.run();
            fx::nn::forceIsa(previous);
            EXPECT_EQ(net.stepArgs(2).rec.type, 0) << "the Add joins the Mul";

            const size_t n = static_cast<size_t>(kH * kW * ch);
            const float* x = net.inputData();
            const float* scale = net.tensorData(1);
            auto activate = [](float v, int32_t act) {
                if (act == fx::kActRelu) return v > 0.0f ? v : 0.0f;
                if (act == fx::kActRelu6) return v < 0.0f ? 0.0f : (v > 6.0f ? 6.0f : v);
                return v;
            };
            for (size_t i = 0; i < n; ++i) {
                const float product =
                    activate(x[i] * scale[c.perChannelScale ? i % static_cast<size_t>(ch) : i], c.mulActivation);
                const float want = activate(c.productFirst ? product + x[i] : x[i] + product, c.addActivation);
                ASSERT_EQ(std::bit_cast<uint32_t>(net.outputData(0)[i]), std::bit_cast<uint32_t>(want))
                    << ch << " channels, per-channel scale " << c.perChannelScale << ", product first "
                    << c.productFirst << " [" << fx::nn::isaName(isa) << "] index " << i;
                if (c.productIsOutput) {
                    ASSERT_EQ(std::bit_cast<uint32_t>(net.outputData(1)[i]), std::bit_cast<uint32_t>(product))
                        << "product, index " << i;
                }
            }
        }
    }
}

// Every operator of `ops` one after the other, each by its scalar kernel on
// arrays of its own, with the weights `net` converted at load: what a net
// with no fused or reordered steps computes. Returns every tensor.
std::vector<std::vector<float>> separateSteps(const std::vector<fx::TensorShape>& tensors,
                                              const std::vector<fx::OpRecord>& ops, const fx::NeuralNet& net,
                                              const float* input) {
    std::vector<std::vector<float>> t(tensors.size());
    for (size_t i = 0; i < tensors.size(); ++i)
        t[i].resize(static_cast<size_t>(tensors[i].h) * tensors[i].w * tensors[i].c);
    std::copy(input, input + t[0].size(), t[0].begin());
    const fx::nn::KernelTable& ref = *fx::nn::kernelsFor(fx::nn::Isa::kScalar);
    for (size_t k = 0; k < ops.size(); ++k) {
        fx::nn::OpArgs a;
        a.rec = ops[k];
        const auto in = static_cast<size_t>(ops[k].input), out = static_cast<size_t>(ops[k].output);
        a.x = t[in].data();
        a.in = tensors[in];
        a.xSize = t[in].size();
        if (ops[k].input2 >= 0) {
            const auto in2 = static_cast<size_t>(ops[k].input2);
            a.x2 = t[in2].data();
            a.in2 = tensors[in2];
            a.x2Size = t[in2].size();
        }
        a.y = t[out].data();
        a.out = tensors[out];
        a.ySize = t[out].size();
        a.weights = net.operators()[k].weights.data();
        a.bias = net.operators()[k].bias.data();
        ref.op[ops[k].type](a);
    }
    return t;
}

// Half-precision weights from a fixed sequence: finite, both signs, of
// magnitudes up to 2^-1 or so.
std::vector<uint16_t> pseudoRandomHalves(size_t n, uint32_t state, uint16_t mask) {
    std::vector<uint16_t> h(n);
    for (uint16_t& v : h) {
        state = state * 1103515245u + 12345u;
        v = static_cast<uint16_t>(((state >> 16) % mask) | ((state >> 5) & 0x8000u));
    }
    return h;
}

// A nearest-neighbour Resize read only by the next 1x1 convolution runs after
// it, on the convolution's small result: the output must keep the bits of the
// two operators one after the other. Cases: one output channel (a head) and a
// few, channel counts with and without a partial lane group, the
// convolution's Relu; the upsampled tensor also given out, and a bilinear
// Resize, whose blend does not commute with the convolution's rounding (then
// nothing moves).
TEST(NeuralNetRun, NearestResizeMovedBehindPointwiseGivesTheSeparateResults) {
    constexpr int kH = 5, kW = 7;
    struct Case {
        int cin, cout;
        int32_t activation;
        bool resizedIsOutput, bilinear;
    };
    const Case cases[] = {{16, 1, fx::kActNone, false, false}, {19, 1, fx::kActRelu, false, false},
                          {16, 3, fx::kActRelu, false, false}, {19, 24, fx::kActNone, false, false},
                          {16, 1, fx::kActNone, true, false},  {16, 1, fx::kActNone, false, true}};
    for (const Case& c : cases) {
        // Tensors: 0 input, 1 upsampled, 2 convolution output.
        std::vector<fx::TensorShape> tensors{
            {1, kH, kW, c.cin}, {1, 2 * kH, 2 * kW, c.cin}, {1, 2 * kH, 2 * kW, c.cout}};
        fx::OpRecord resize{}, conv{};
        resize.type = fx::kOpResize;
        resize.input2 = -1;
        resize.output = 1;
        resize.padMode = c.bilinear ? 0 : 1;
        conv.type = fx::kOpConv2D;
        conv.input = 1;
        conv.input2 = -1;
        conv.output = 2;
        conv.strideX = conv.strideY = 1;
        conv.kernelH = conv.kernelW = 1;
        conv.activation = c.activation;
        conv.biasOffset = c.cin * c.cout;
        const std::vector<fx::OpRecord> ops{resize, conv};
        const std::vector<uint16_t> weights =
            pseudoRandomHalves(static_cast<size_t>(conv.biasOffset + c.cout), 7, 0x3FFF);
        const fx::ModelDesc d{tensors.data(),
                              3,
                              ops.data(),
                              2,
                              weights.data(),
                              static_cast<int32_t>(weights.size()),
                              0,
                              2,
                              c.resizedIsOutput ? 1 : -1,
                              c.resizedIsOutput ? 2 : 1};
        for (fx::nn::Isa isa : {fx::nn::Isa::kScalar, fx::nn::bestIsa()}) {
            const fx::nn::Isa previous = fx::nn::activeIsa();
            fx::nn::forceIsa(isa);
            fx::NeuralNet net;
            net.load(d);
            for (int i = 0; i < kH * kW * c.cin; ++i)
                net.inputData()[i] = static_cast<float>((i * 37) % 23) * 0.25f - 2.5f;
            const std::vector<std::vector<float>> want = separateSteps(tensors, ops, net, net.inputData());
            net.run();
            net.run();  // a second run reads nothing the first one left
            fx::nn::forceIsa(previous);
            EXPECT_EQ(net.stepArgs(0).rec.type, c.resizedIsOutput || c.bilinear ? fx::kOpResize : fx::kOpConv2D)
                << "the convolution runs first after a nearest Resize whose map is not given out";
            for (size_t i = 0; i < want[2].size(); ++i)
                ASSERT_EQ(std::bit_cast<uint32_t>(net.outputData(0)[i]), std::bit_cast<uint32_t>(want[2][i]))
                    << c.cin << " -> " << c.cout << " channels, activation " << c.activation
                    << (c.bilinear ? ", bilinear" : "") << " [" << fx::nn::isaName(isa) << "] index " << i;
            if (c.resizedIsOutput) {
                for (size_t i = 0; i < want[1].size(); ++i)
                    ASSERT_EQ(net.outputData(1)[i], want[1][i]) << "upsampled tensor, index " << i;
            }
        }
    }
}

// A depthwise convolution read only by the next 1x1 convolution runs that
// convolution in its own pass, band of rows by band of rows: the output must
// keep the bits of the two operators one after the other, at every width.
// The maps span several bands with a short last one. Cases: 3x3 and 5x5,
// stride 1 and 2, output channels with a partial lane group, the
// convolution's fused HardSwish and residual Add (their arrays are sliced
// per band too), and two where nothing joins: the depthwise result given out,
// and more output channels than a band has pixels.
TEST(NeuralNetRun, DepthwiseAndPointwiseInOnePassGiveTheSeparateResults) {
    constexpr int kH = 45, kW = 40, kC = 40;  // 6.4 KB rows: bands of 20 rows
    struct Case {
        int kernel, stride, cout;
        bool hardSwishAndAdd, depthwiseIsOutput;
        int mapW = kW;
        bool joins = true;
    };
    const Case cases[] = {{3, 1, 19, false, false},           {5, 1, 24, false, false},
                          {3, 2, 35, false, false},           {3, 1, kC, true, false},
                          {3, 1, 19, false, true, kW, false}, {3, 1, 48, false, false, 1, false}};
    for (const Case& c : cases) {
        const int oh = (kH + c.stride - 1) / c.stride, ow = (c.mapW + c.stride - 1) / c.stride;
        // Tensors: 0 input, 1 depthwise, 2 pointwise, 3 HardSwish, 4 sum.
        std::vector<fx::TensorShape> tensors{
            {1, kH, c.mapW, kC}, {1, oh, ow, kC}, {1, oh, ow, c.cout}, {1, oh, ow, c.cout}, {1, oh, ow, c.cout}};
        std::vector<fx::OpRecord> ops(c.hardSwishAndAdd ? 4 : 2);
        for (fx::OpRecord& r : ops) r.input2 = -1;
        ops[0].type = fx::kOpDepthwiseConv2D;
        ops[0].input = 0;
        ops[0].output = 1;
        ops[0].strideX = ops[0].strideY = c.stride;
        ops[0].padMode = fx::kPadSame;
        ops[0].kernelH = ops[0].kernelW = c.kernel;
        ops[0].activation = fx::kActRelu6;
        ops[0].biasOffset = c.kernel * c.kernel * kC;
        ops[1].type = fx::kOpConv2D;
        ops[1].input = 1;
        ops[1].output = 2;
        ops[1].strideX = ops[1].strideY = 1;
        ops[1].kernelH = ops[1].kernelW = 1;
        ops[1].activation = fx::kActRelu;
        ops[1].weightOffset = ops[0].biasOffset + kC;
        ops[1].biasOffset = ops[1].weightOffset + kC * c.cout;
        if (c.hardSwishAndAdd) {
            ops[2].type = fx::kOpHardSwish;
            ops[2].input = 2;
            ops[2].output = 3;
            ops[3].type = fx::kOpAdd;
            ops[3].input = 0;
            ops[3].input2 = 3;
            ops[3].output = 4;
        }
        const std::vector<uint16_t> weights =
            pseudoRandomHalves(static_cast<size_t>(ops[1].biasOffset + c.cout), 11, 0x3BFF);
        const int32_t last = c.hardSwishAndAdd ? 4 : 2;
        const fx::ModelDesc d{tensors.data(),
                              5,
                              ops.data(),
                              static_cast<int32_t>(ops.size()),
                              weights.data(),
                              static_cast<int32_t>(weights.size()),
                              0,
                              last,
                              c.depthwiseIsOutput ? 1 : -1,
                              c.depthwiseIsOutput ? 2 : 1};

        std::vector<float> input(static_cast<size_t>(kH) * c.mapW * kC);
        for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>((i * 37) % 23) * 0.25f - 2.5f;
        fx::NeuralNet weightsOnly;
        weightsOnly.load(d);
        const std::vector<std::vector<float>> want = separateSteps(tensors, ops, weightsOnly, input.data());

        for (fx::nn::Isa isa : {fx::nn::Isa::kScalar, fx::nn::Isa::kSse, fx::nn::Isa::kAvx2, fx::nn::Isa::kAvx512}) {
            if (!fx::nn::isaSupported(isa)) continue;
            const fx::nn::Isa previous = fx::nn::activeIsa();
            fx::nn::forceIsa(isa);
            fx::NeuralNet net;
            net.load(d);
            const size_t arrays = net.arrayFloats();
            net.load(d);
            EXPECT_EQ(net.arrayFloats(), arrays) << "a reload keeps no array of the earlier load";
            std::copy(input.begin(), input.end(), net.inputData());
            net.run();
            net.run();  // a second run reads nothing the first one left
            fx::nn::forceIsa(previous);
            EXPECT_EQ(net.stepArgs(1).rec.type, c.joins ? 0 : fx::kOpConv2D)
                << "the pointwise convolution joins the depthwise pass";
            const auto& got = want[static_cast<size_t>(last)];
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(std::bit_cast<uint32_t>(net.outputData(0)[i]), std::bit_cast<uint32_t>(got[i]))
                    << c.kernel << "x" << c.kernel << "/" << c.stride << " -> " << c.cout << " channels"
                    << (c.hardSwishAndAdd ? ", HardSwish and Add" : "") << " [" << fx::nn::isaName(isa) << "] index "
                    << i;
            if (c.depthwiseIsOutput) {
                for (size_t i = 0; i < want[1].size(); ++i)
                    ASSERT_EQ(std::bit_cast<uint32_t>(net.outputData(1)[i]), std::bit_cast<uint32_t>(want[1][i]))
                        << "depthwise tensor, index " << i;
            }
        }
    }
}

// The kernels' full-width vector accesses assume every tensor array starts on
// a cache line.
TEST(NeuralNetLoad, TensorArraysStartOnCacheLines) {
    std::vector<fx::TensorShape> tensors{{1, 3, 5, 7}, {1, 1, 1, 1}, {1, 9, 2, 3}};
    fx::OpRecord op{};
    op.type = fx::kOpRelu;
    op.input = 0;
    op.input2 = -1;
    op.output = 2;
    const fx::ModelDesc d{tensors.data(), 3, &op, 1, nullptr, 0, 0, 2, -1, 1};
    fx::NeuralNet net;
    net.load(d);
    for (int t = 0; t < 3; ++t) EXPECT_EQ(reinterpret_cast<uintptr_t>(net.tensorData(t)) % 64, 0u) << "tensor " << t;
}

}  // namespace
