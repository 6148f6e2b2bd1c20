// Every vector width the CPU offers must give the scalar reference's exact
// bytes: random shapes with odd and prime sizes and partial tiles, fixed seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "nn/neural_net.h"
#include "nn_test_support.h"

using namespace nntest;
using fx::nn::Isa;

namespace {

// One seed drives the random cases in this file. It is printed at setup and in each mismatch
// message, so a failing case can be tied to its random sequence.
constexpr uint32_t kSeed = 20261213;

// Runs the case through the scalar kernel table for the reference, then through the table of each
// other supported width, and stops at the first differing element. The FAIL and ASSERT here return
// from this function only, so callers must check HasFatalFailure themselves to stop their own
// loops.
void expectSameBytesAsScalar(const OpCase& c, const std::string& label) {
    const std::vector<float> ref = c.run(*fx::nn::kernelsFor(Isa::kScalar));
    for (Isa isa : supportedIsas()) {
        if (isa == Isa::kScalar) continue;
        const std::vector<float> got = c.run(*fx::nn::kernelsFor(isa));
        ASSERT_EQ(got.size(), ref.size());
        for (size_t i = 0; i < ref.size(); ++i) {
            // Comparing bit patterns is stricter than comparing floats: 0.0f == -0.0f holds, yet
            // 0x00000000 and 0x80000000 differ here. It also lets two NaNs with the same bits
            // count as equal, which a float comparison would reject.
            if (std::bit_cast<uint32_t>(got[i]) != std::bit_cast<uint32_t>(ref[i])) {
                FAIL() << label << " [" << fx::nn::isaName(isa) << "] seed " << kSeed << ": first mismatch at "
                       << coord(c.out, i) << " scalar " << ref[i] << " vector " << got[i];
            }
        }
    }
}

// Output extent along one axis. Same padding rounds in / stride up and ignores k; otherwise the
// count is of windows that fit entirely inside the input. With in 23, k 5, stride 2, Same gives
// (23 + 1) / 2 = 12 and Valid gives 18 / 2 + 1 = 10. Valid needs in >= k, which the callers
// ensure.
int outSize(int in, int k, int stride, int pad) {
    return pad == fx::kPadSame ? (in + stride - 1) / stride : (in - k) / stride + 1;
}

// googletest builds a new fixture object for each test, so each one starts from the same generator
// state whatever tests ran before it. Within a test the draws are sequential: adding, removing or
// reordering one changes the random shapes and values that follow.
class IsaEquivalence : public ::testing::Test {
protected:
    // The printed list shows what a run really compared. Where only the scalar width is supported,
    // the comparison loops skip it and the tests pass without comparing anything.
    void SetUp() override {
        std::string names;
        for (Isa isa : supportedIsas()) names += std::string(fx::nn::isaName(isa)) + " ";
        std::printf("seed %u, widths compared: %s\n", kSeed, names.c_str());
    }
    std::mt19937 rng{kSeed};
    // Both ends are included, so an index range must end at the array size minus one.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
};

TEST_F(IsaEquivalence, ConvolutionsOnRandomShapes) {
    const int channelChoices[] = {1, 3, 5, 7, 13, 16, 17, 24, 31, 37, 64, 67, 97, 131};
    for (int round = 0; round < 60; ++round) {
        // The options cycle with different periods so that their combinations vary without extra
        // draws. Round 5, for example, is depthwise (5 % 3 = 2) with k 3 (5 % 4 = 1), stride 2 (5
        // % 5 = 0), Valid padding (odd) and act 2.
        const int type = round % 3 == 2 ? fx::kOpDepthwiseConv2D : fx::kOpConv2D;
        const int k = round % 4 == 0 ? 1 : (round % 4 == 1 ? 3 : (round % 4 == 2 ? 5 : 2));
        const int stride = round % 5 == 0 ? 2 : 1;
        const int pad = round % 2 == 0 ? fx::kPadSame : fx::kPadValid;
        const int act = round % 3;
        // Starting at k + 1 keeps the input larger than the kernel, so Valid padding still yields
        // at least one output row and column, even at stride 2: 1 / 2 + 1 = 1.
        const int inH = pick(k + 1, 23), inW = pick(k + 1, 29);
        // The bound 13 is the last index of the 14 channelChoices and must follow any change to
        // that list.
        const int cin = channelChoices[pick(0, 13)];
        // Depthwise keeps the channel count, so it draws nothing here and uses one random number
        // fewer than a full convolution.
        const int cout = type == fx::kOpDepthwiseConv2D ? cin : channelChoices[pick(0, 13)];
        OpCase c;
        c.rec = record(type, stride, stride, pad, act, k, k);
        c.in = {1, inH, inW, cin};
        c.out = {1, outSize(inH, k, stride, pad), outSize(inW, k, stride, pad), cout};
        c.x = randomFloats(rng, sizeOf(c.in));
        // A full convolution has k * k * cin weights for each output channel, a depthwise one only
        // k * k.
        c.weights = randomFloats(rng, static_cast<size_t>(k * k * cout * (type == fx::kOpConv2D ? cin : 1)));
        c.bias = randomFloats(rng, static_cast<size_t>(cout));
        char label[160];
        std::snprintf(label, sizeof label, "round %d type %d k%d s%d pad %d act %d in %dx%dx%d out %dx%dx%d", round, type, k,
                      stride, pad, act, inH, inW, cin, c.out.h, c.out.w, cout);
        expectSameBytesAsScalar(c, label);
        if (HasFatalFailure()) return;
    }
}

// The one-output-channel head with two-column taps: channel counts that fill
// whole lane groups of every width (and one that does not), kernel heights 1
// to 3, widths with and without a partial group of columns.
TEST_F(IsaEquivalence, TransposeConvOneChannelTwoColumnTaps) {
    struct Shape {
        int cin, kernelH, h, w;
    };
    const Shape shapes[] = {{16, 2, 3, 32}, {16, 2, 2, 35}, {4, 2, 5, 7},   {8, 1, 3, 19},
                            {32, 3, 2, 17}, {48, 2, 2, 16}, {64, 2, 1, 33}, {12, 2, 3, 9}};
    for (const Shape& sh : shapes) {
        OpCase t;
        // The stride equals the kernel size in both directions, 2 across and kernelH down, so the
        // taps of neighbouring input pixels do not overlap. The first shape turns 3x32x16 into
        // 6x64x1 with 2 * 2 * 16 = 64 weights.
        t.rec = record(fx::kOpTransposeConv2D, 2, sh.kernelH, fx::kPadValid, 0, sh.kernelH, 2);
        t.in = {1, sh.h, sh.w, sh.cin};
        t.out = {1, sh.h * sh.kernelH, 2 * sh.w, 1};
        t.x = randomFloats(rng, sizeOf(t.in));
        t.weights = randomFloats(rng, static_cast<size_t>(sh.kernelH * 2 * sh.cin));
        t.bias = randomFloats(rng, 1);
        char label[96];
        std::snprintf(label, sizeof label, "transpose conv %dx2 in %dx%dx%d", sh.kernelH, sh.h, sh.w, sh.cin);
        expectSameBytesAsScalar(t, label);
        if (HasFatalFailure()) return;
    }
}

// Depthwise convolutions of stride 1 with kernel widths 3 and 5, whose rows run
// in sliding-window tiles: rows long enough for several tiles and a remainder,
// channel counts with and without a partial lane group at every width, Same
// and Valid padding, each activation.
TEST_F(IsaEquivalence, DepthwiseStride1SlidingRows) {
    struct Shape {
        int k, h, w, c;
    };
    // The channel counts 56, 72 and 120 are multiples of 8 but not of 16, so they fill whole
    // groups of eight lanes and leave half a group of sixteen. 3, 19 and 33 leave a remainder at
    // four lanes too.
    const Shape shapes[] = {{3, 4, 40, 16}, {5, 5, 37, 19}, {3, 3, 26, 56}, {5, 6, 45, 8},
                            {3, 2, 13, 3},  {5, 7, 22, 72}, {3, 5, 64, 33}, {5, 3, 17, 120}};
    int round = 0;
    for (const Shape& sh : shapes) {
        for (int pad : {fx::kPadSame, fx::kPadValid}) {
            // The counter runs on across shapes and paddings. Two paddings against a period of
            // three means that Same and Valid each meet all three activations over the list.
            const int act = round++ % 3;
            OpCase c;
            c.rec = record(fx::kOpDepthwiseConv2D, 1, 1, pad, act, sh.k, sh.k);
            // Valid padding gets k - 1 extra input rows, so the output has h rows under either
            // padding: for k 3 and h 4, 6 - 3 + 1 = 4. Without them the shape with k 3 and h 2
            // would have no output row. The width is not extended, since each listed width already
            // exceeds its kernel.
            c.in = {1, sh.h + (pad == fx::kPadValid ? sh.k - 1 : 0), sh.w, sh.c};
            c.out = {1, outSize(c.in.h, sh.k, 1, pad), outSize(sh.w, sh.k, 1, pad), sh.c};
            c.x = randomFloats(rng, sizeOf(c.in));
            c.weights = randomFloats(rng, static_cast<size_t>(sh.k * sh.k * sh.c));
            c.bias = randomFloats(rng, static_cast<size_t>(sh.c));
            char label[112];
            std::snprintf(label, sizeof label, "depthwise %dx%d/1 pad %d act %d in %dx%dx%d", sh.k, sh.k, pad, act,
                          c.in.h, sh.w, sh.c);
            expectSameBytesAsScalar(c, label);
            if (HasFatalFailure()) return;
        }
    }
}

// Pointwise convolutions to one output channel (a depth head): channel counts
// that fill whole lane groups of every width or only some, beyond the
// transposed block's size, pixel counts with and without a partial group,
// each activation.
TEST_F(IsaEquivalence, PointwiseToOneChannel) {
    struct Shape {
        int cin, h, w;
    };
    const Shape shapes[] = {{16, 7, 9},  {16, 4, 8},  {4, 3, 5},  {8, 5, 13},
                            {32, 6, 11}, {12, 2, 17}, {48, 3, 7}, {3, 5, 5}};
    for (int act = 0; act < 3; ++act) {
        for (const Shape& sh : shapes) {
            OpCase c;
            c.rec = record(fx::kOpConv2D, 1, 1, fx::kPadSame, act, 1, 1);
            c.in = {1, sh.h, sh.w, sh.cin};
            c.out = {1, sh.h, sh.w, 1};
            c.x = randomFloats(rng, sizeOf(c.in));
            // A 1x1 kernel with one output channel needs just one weight per input channel.
            c.weights = randomFloats(rng, static_cast<size_t>(sh.cin));
            c.bias = randomFloats(rng, 1);
            char label[96];
            std::snprintf(label, sizeof label, "pointwise to one channel, act %d, in %dx%dx%d", act, sh.h, sh.w,
                          sh.cin);
            expectSameBytesAsScalar(c, label);
            if (HasFatalFailure()) return;
        }
    }
}

TEST_F(IsaEquivalence, TransposeConvPoolsResizeAndElementwise) {
    for (int round = 0; round < 24; ++round) {
        const int h = pick(1, 19), w = pick(1, 37), c = pick(1, 41);
        char label[96];
        std::snprintf(label, sizeof label, "round %d h %d w %d c %d", round, h, w, c);
        const std::string base = label;
        {  // TransposeConv2D: 2x2 stride 2 (vector path) and 3x3 stride 2 (overlap)
            const int k = round % 2 == 0 ? 2 : 3;
            OpCase t;
            t.rec = record(fx::kOpTransposeConv2D, 2, 2, fx::kPadValid, 0, k, k);
            t.in = {1, h, w, c};
            // At k 3 and stride 2 the taps would span 2 * (h - 1) + 3 = 2h + 1 rows, one more than
            // this output holds, so that case also covers taps falling outside it. Columns behave
            // the same way.
            t.out = {1, 2 * h, 2 * w, pick(1, 5)};
            t.x = randomFloats(rng, sizeOf(t.in));
            t.weights = randomFloats(rng, static_cast<size_t>(t.out.c * k * k * c));
            t.bias = randomFloats(rng, static_cast<size_t>(t.out.c));
            expectSameBytesAsScalar(t, base + " transpose conv k" + std::to_string(k));
        }
        for (int type : {fx::kOpAvgPool, fx::kOpMaxPool}) {
            const int k = pick(1, 3), s = pick(1, 2), pad = round % 2;
            // A window larger than the input would break outSize's precondition under Valid
            // padding. Only this pool type is skipped, and its k and s have already been drawn.
            if (k > h || k > w) continue;
            OpCase p;
            p.rec = record(type, s, s, pad, round % 3, k, k);
            p.in = {1, h, w, c};
            p.out = {1, outSize(h, k, s, pad), outSize(w, k, s, pad), c};
            p.x = randomFloats(rng, sizeOf(p.in));
            expectSameBytesAsScalar(p, base + " pool type " + std::to_string(type));
        }
        {
            OpCase g;
            g.rec = record(fx::kOpGlobalAvgPool);
            g.in = {1, h, w, c};
            g.out = {1, 1, 1, c};
            g.x = randomFloats(rng, sizeOf(g.in));
            expectSameBytesAsScalar(g, base + " global avg");
        }
        {  // bilinear with every flag combination
            OpCase r;
            // Rounds 0 to 3 give the flag pairs (0,0), (1,0), (0,1) and (1,1), then the cycle
            // repeats. The last argument is 0 here and 1 in the nearest case below.
            r.rec = record(fx::kOpResize, round % 2, (round / 2) % 2, 0);
            r.in = {1, h, w, c};
            // Sizes from 1 to 2h + 1 cover both shrinking and enlarging. Draws inside a braced
            // list are evaluated left to right, so the shape is reproducible.
            r.out = {1, pick(1, 2 * h + 1), pick(1, 2 * w + 1), c};
            r.x = randomFloats(rng, sizeOf(r.in));
            expectSameBytesAsScalar(r, base + " resize");
        }
        // Nearest: exact doubling, then any size; one channel (a head) every
        // third round; rows wider than the kernel's column table once.
        {
            const int nc = round % 3 == 0 ? 1 : c;
            const bool wide = round == 7;
            OpCase r;
            r.rec = record(fx::kOpResize, 0, 0, 1);
            r.in = {1, h, wide ? 600 : w, nc};
            // Even rounds double exactly. The wide round, 7, is odd and so takes the other branch,
            // going from 600 to 1100 columns, which is not a whole multiple.
            r.out = round % 2 == 0 ? fx::TensorShape{1, 2 * h, 2 * r.in.w, nc}
                                   : fx::TensorShape{1, pick(1, 2 * h + 1), wide ? 1100 : pick(1, 2 * w + 1), nc};
            r.x = randomFloats(rng, sizeOf(r.in));
            expectSameBytesAsScalar(r, base + " nearest resize, " + std::to_string(nc) + " channels");
        }
        for (int type : {fx::kOpHardSwish, fx::kOpRelu, fx::kOpRelu6, fx::kOpSigmoid}) {
            OpCase e;
            e.rec = record(type);
            e.in = e.out = {1, h, w, c};
            // The range reaches past the points where these functions change form: 0 and 6 for
            // Relu6, -3 and 3 for HardSwish.
            e.x = randomFloats(rng, sizeOf(e.in), -8.0f, 8.0f);
            expectSameBytesAsScalar(e, base + " unary " + std::to_string(type));
        }
        for (int type : {fx::kOpAdd, fx::kOpMul}) {
            OpCase b;
            b.rec = record(type, 1, 1, 0, round % 3);
            b.out = {1, h, w, c};
            // Either operand may be a single value per channel, broadcast over the h x w output.
            // Round 0 broadcasts the second operand, round 1 the first, round 2 neither and round
            // 3 both.
            b.in = round % 2 == 0 ? b.out : fx::TensorShape{1, 1, 1, c};
            b.in2 = round % 3 == 0 ? fx::TensorShape{1, 1, 1, c} : b.out;
            b.x = randomFloats(rng, sizeOf(b.in), -4.0f, 4.0f);
            b.x2 = randomFloats(rng, sizeOf(b.in2), -4.0f, 4.0f);
            expectSameBytesAsScalar(b, base + " binary " + std::to_string(type));
        }
        // Checked once per round, so after a mismatch the remaining operators of that round still
        // run and report their own failures before the test stops.
        if (HasFatalFailure()) return;
    }
}

}  // namespace

#if defined(PINPRINT_HAVE_MODELS)
namespace {

// Whole embedded networks: every width gives the scalar run's bytes on every
// output. A network whose weight block is all zeros (as the depth estimator's
// was before training) would prove nothing, so such a block is replaced by
// random weights (fixed seed) in its own tables.
TEST_F(IsaEquivalence, WholeNetworksMatchTheScalarRun) {
    // Declared outside the loop because desc.weights may point into it while a network is loaded
    // and run.
    std::vector<uint16_t> randomHalves;
    for (const nntest::NamedModel& m : nntest::kEmbeddedModels) {
        // A local copy of the descriptor: replacing its weights pointer below leaves the embedded
        // model itself unchanged.
        fx::ModelDesc desc = *m.desc;
        // The mask drops the sign bit, so a negative zero also counts as zero.
        const bool trained = std::any_of(desc.weights, desc.weights + desc.weightCount,
                                         [](uint16_t h) { return (h & 0x7FFFu) != 0; });
        if (!trained) {
            // Halves of magnitude below 1/16 with random sign.
            randomHalves.resize(static_cast<size_t>(desc.weightCount));
            // As a half float, 0x2C00 has exponent field 11 and the value 2^(11 - 15) = 1/16, so
            // 0x2BFF is the largest magnitude below it. The range therefore contains no infinity
            // or NaN.
            std::uniform_int_distribution<int> mant(0, 0x2BFF);
            for (uint16_t& h : randomHalves) h = static_cast<uint16_t>(mant(rng) | (pick(0, 1) << 15));
            desc.weights = randomHalves.data();
        }
        const fx::TensorShape in = desc.tensors[desc.inputTensor];
        const std::vector<float> input = randomFloats(rng, sizeOf(in), 0.0f, 1.0f);
        std::vector<std::vector<float>> scalarOut;
        const Isa previous = fx::nn::activeIsa();
        for (Isa isa : supportedIsas()) {
            // The width is forced before the network is created and loaded, and each width gets a
            // fresh network, so no state carries over from the previous one.
            ASSERT_TRUE(fx::nn::forceIsa(isa));
            fx::NeuralNet net;
            net.load(desc);
            std::copy(input.begin(), input.end(), net.inputData());
            net.run();
            for (int k = 0; k < desc.outputCount; ++k) {
                // The descriptor names two output tensors, so outputCount must not exceed 2.
                const fx::TensorShape s = desc.tensors[k == 0 ? desc.outputTensor0 : desc.outputTensor1];
                const std::vector<float> out(net.outputData(k), net.outputData(k) + sizeOf(s));
                // The scalar pass fills scalarOut and the other widths index into it, so
                // supportedIsas must list kScalar first.
                if (isa == Isa::kScalar) {
                    scalarOut.push_back(out);
                    continue;
                }
                for (size_t i = 0; i < out.size(); ++i) {
                    if (std::bit_cast<uint32_t>(out[i]) != std::bit_cast<uint32_t>(scalarOut[static_cast<size_t>(k)][i])) {
                        // FAIL returns from the test at once, so the process-wide choice of width
                        // has to be restored before it.
                        fx::nn::forceIsa(previous);
                        FAIL() << m.name << " output " << k << " [" << fx::nn::isaName(isa) << "] seed " << kSeed
                               << ": first mismatch at " << coord(s, i) << " scalar " << scalarOut[static_cast<size_t>(k)][i]
                               << " vector " << out[i];
                    }
                }
            }
        }
        fx::nn::forceIsa(previous);
    }
}

}  // namespace
#endif

namespace {

// Checks for each supported width that its table is complete, that forcing it makes that very
// table active, and that its name parses back to the same value. The previously active width is
// put back at the end so that later tests are unaffected.
TEST(KernelTables, EveryEntryIsSetAndTheChoiceCanBeForced) {
    const Isa previous = fx::nn::activeIsa();
    for (Isa isa : supportedIsas()) {
        const fx::nn::KernelTable* t = fx::nn::kernelsFor(isa);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t->name, fx::nn::isaName(isa));
        for (int type = 0; type < fx::nn::kKernelSlots; ++type) EXPECT_NE(t->op[type], nullptr) << t->name << " op " << type;
        ASSERT_TRUE(fx::nn::forceIsa(isa));
        // Compares addresses: the active table must be the same object that kernelsFor returns,
        // not an equal copy.
        EXPECT_EQ(&fx::nn::activeKernels(), t);
        Isa parsed;
        // ASSERT rather than EXPECT, because parsed starts uninitialised and must not be read if
        // parsing fails.
        ASSERT_TRUE(fx::nn::parseIsa(fx::nn::isaName(isa), parsed));
        EXPECT_EQ(parsed, isa);
    }
    Isa parsed = Isa::kScalar;
    // An unknown name must be refused through the return value.
    EXPECT_FALSE(fx::nn::parseIsa("avx9", parsed));
    EXPECT_TRUE(fx::nn::isaSupported(Isa::kScalar));
    fx::nn::forceIsa(previous);
}

}  // namespace
