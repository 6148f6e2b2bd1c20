// Structural invariants of the four embedded model tables: weight layout,
// graph order, shape rules per operator, outputs and operator mix.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "models/model_desc.h"

namespace {

using fx::ModelDesc;
using fx::OpRecord;
using fx::TensorShape;

// Expected facts about one embedded model; each parameterised test runs once per entry. An out1 of
// -1 goes with an outputCount of 1, and out0Shape describes the tensor at index out0.
struct ModelCase {
    const char* name;
    const ModelDesc* model;
    TensorShape input;
    int32_t tensors, ops, weights;
    int32_t out0, out1, outputCount;
    TensorShape out0Shape;
    std::array<int, 17> mix;  // operators per type code 0..16
};

// Operator mix per type code: -, Conv2D, Depthwise, HardSwish, Relu, Relu6,
// Sigmoid, Add, Mul, GlobalAvgPool, AvgPool, MaxPool, Resize, Pad, Reshape,
// Concat, TransposeConv2D.
constexpr std::array<int, 17> kFaceMix = {0, 21, 16, 0, 17, 0, 0, 16, 0, 0, 0, 3, 0, 11, 4, 2, 0};
// The entries add up to the operator count of both person models: 43 + 11 + 11 + 22 + 11 + 14 + 10
// + 10 + 3 + 1 = 136. Changing the operator list means updating this row and the ops field
// together.
constexpr std::array<int, 17> kPersonMix = {0, 43, 11, 11, 22, 0, 11, 14, 10, 10, 0, 0, 3, 0, 0, 0, 1};
constexpr std::array<int, 17> kDepthMix = {0, 20, 18, 0, 0, 0, 0, 3, 0, 0, 0, 0, 5, 5, 0, 0, 0};

// The name field ends up in the generated test names, so it must be unique and use only letters,
// digits and underscores.
const ModelCase kModels[] = {
    {"face", &fx::kFaceModel, {1, 128, 128, 3}, 91, 90, 101390, 90, 89, 2, {1, 1, 896, 16}, kFaceMix},
    {"person_wide", &fx::kPersonModelWide, {1, 144, 256, 3}, 137, 136, 106401, 136, -1, 1, {1, 144, 256, 1},
     kPersonMix},
    {"person_square", &fx::kPersonModelSquare, {1, 256, 256, 3}, 137, 136, 106401, 136, -1, 1,
     {1, 256, 256, 1}, kPersonMix},
    {"depth", &fx::kDepthModel, {1, 224, 224, 3}, 52, 51, 1352225, 51, -1, 1, {1, 224, 224, 1}, kDepthMix},
};

bool sameShape(const TensorShape& a, const TensorShape& b) {
    return a.n == b.n && a.h == b.h && a.w == b.w && a.c == b.c;
}
std::string str(const TensorShape& s) {
    return std::to_string(s.n) + "x" + std::to_string(s.h) + "x" + std::to_string(s.w) + "x" + std::to_string(s.c);
}
// Widening the first factor makes the whole product run in 64 bits, since the multiplications
// group from the left.
int64_t elements(const TensorShape& s) { return int64_t{s.n} * s.h * s.w * s.c; }
// Only these types use weightOffset and biasOffset as positions in the weight block. Pad records
// keep channel counts in the same two fields, so they must not reach the range check.
bool isWeighted(int32_t t) {
    return t == fx::kOpConv2D || t == fx::kOpDepthwiseConv2D || t == fx::kOpTransposeConv2D;
}

class ModelTables : public ::testing::TestWithParam<ModelCase> {
protected:
    const ModelDesc& m() const { return *GetParam().model; }
    // Plain table lookup without a bounds check: t has to lie in [0, tensorCount), so an absent
    // second output (-1) must not be passed in.
    const TensorShape& shape(int32_t t) const { return m().tensors[t]; }
};

TEST_P(ModelTables, HeaderMatchesTheNetwork) {
    const ModelCase& c = GetParam();
    EXPECT_EQ(m().tensorCount, c.tensors);
    EXPECT_EQ(m().opCount, c.ops);
    EXPECT_EQ(m().weightCount, c.weights);
    EXPECT_NE(m().weights, nullptr);
    EXPECT_EQ(m().inputTensor, 0);
    EXPECT_EQ(m().outputTensor0, c.out0);
    EXPECT_EQ(m().outputTensor1, c.out1);
    EXPECT_EQ(m().outputCount, c.outputCount);
    EXPECT_TRUE(sameShape(shape(0), c.input)) << str(shape(0));
    EXPECT_TRUE(sameShape(shape(c.out0), c.out0Shape)) << str(shape(c.out0));
    std::array<int, 17> mix{};
    for (int32_t k = 0; k < m().opCount; ++k) {
        // The type is used as an index into the 17-entry histogram on the next line, so a code
        // outside 1..16 has to stop the test here. Slot 0 therefore stays zero, as the expected
        // mixes have it.
        ASSERT_TRUE(m().ops[k].type >= 1 && m().ops[k].type <= 16) << "op " << k;
        ++mix[static_cast<size_t>(m().ops[k].type)];
    }
    for (size_t t = 0; t < mix.size(); ++t) EXPECT_EQ(mix[t], c.mix[t]) << "operator type " << t;
}

// Kernels and biases tile the weight block from 0 to weightCount in operator
// order, kernel first, each bias directly after its kernel.
TEST_P(ModelTables, WeightRangesAreContiguous) {
    // Next unclaimed element of the weight block, counted in values rather than bytes.
    int64_t cursor = 0;
    for (int32_t k = 0; k < m().opCount; ++k) {
        const OpRecord& r = m().ops[k];
        if (!isWeighted(r.type)) continue;
        const int64_t cout = shape(r.output).c;
        // A depthwise kernel has a single weight plane per channel, so the input channels do not
        // multiply its size: 3x3 with 24 channels takes 216 weights, not 5184.
        const int64_t cin = r.type == fx::kOpDepthwiseConv2D ? 1 : shape(r.input).c;
        const int64_t kernel = int64_t{r.kernelH} * r.kernelW * cout * cin;
        // Comparing with the running cursor catches gaps and overlaps alike. For the face stem the
        // kernel spans 0..1799 and its 24 biases 1800..1823, which leaves the cursor at 1824 for
        // the next weighted operator.
        ASSERT_EQ(r.weightOffset, cursor) << "op " << k;
        ASSERT_EQ(r.biasOffset, cursor + kernel) << "op " << k;
        cursor += kernel + cout;
    }
    // Without this last check, values left over after the final bias would go unnoticed.
    EXPECT_EQ(cursor, m().weightCount);
}

// Every op writes tensor k+1, reads only the input or earlier results, and the
// outputs are read by nobody.
TEST_P(ModelTables, GraphIsInExecutionOrder) {
    for (int32_t k = 0; k < m().opCount; ++k) {
        const OpRecord& r = m().ops[k];
        // This numbering lets a tensor t > 0 be traced to its producer, operator t - 1; the shape
        // test below relies on it. Tensor 0 is the model input and has no producer.
        ASSERT_EQ(r.output, k + 1) << "op " << k;
        ASSERT_TRUE(r.input >= 0 && r.input < r.output) << "op " << k << " input " << r.input;
        const bool binary = r.type == fx::kOpAdd || r.type == fx::kOpMul || r.type == fx::kOpConcat;
        if (binary) {
            ASSERT_TRUE(r.input2 >= 0 && r.input2 < r.output) << "op " << k << " input2 " << r.input2;
        } else {
            ASSERT_EQ(r.input2, -1) << "op " << k;
        }
        for (int32_t out : {m().outputTensor0, m().outputTensor1}) {
            // A missing second output is -1, the same value that one-input operators carry in
            // input2. Without this skip, the input2 comparison below would fail for each of them.
            if (out < 0) continue;
            EXPECT_NE(r.input, out) << "op " << k << " reads an output";
            EXPECT_NE(r.input2, out) << "op " << k << " reads an output";
        }
    }
    EXPECT_EQ(m().tensorCount, m().opCount + 1);
    for (int32_t t = 0; t < m().tensorCount; ++t) EXPECT_EQ(shape(t).n, 1) << "tensor " << t;
}

// Rounds in / stride up, so the kernel size plays no part: 5 rows at stride 2 give (5 + 1) / 2 =
// 3.
int32_t sameExtent(int32_t in, int32_t stride) { return (in + stride - 1) / stride; }

// Output shape of every operator from its own rule.
TEST_P(ModelTables, ShapesFollowTheOperatorRules) {
    for (int32_t k = 0; k < m().opCount; ++k) {
        const OpRecord& r = m().ops[k];
        const TensorShape& in = shape(r.input);
        const TensorShape& out = shape(r.output);
        // Starting from the input shape means a case only has to change what its operator changes;
        // depthwise and max pooling, for instance, keep the channel count from here.
        TensorShape want = in;
        switch (r.type) {
            case fx::kOpConv2D:
            case fx::kOpDepthwiseConv2D:
            case fx::kOpMaxPool:
                if (r.padMode == fx::kPadSame) {
                    want.h = sameExtent(in.h, r.strideY);
                    want.w = sameExtent(in.w, r.strideX);
                } else {
                    // Integer division drops a last window that does not fit: 5 rows with kernel 2
                    // and stride 2 give 3 / 2 + 1 = 2.
                    want.h = (in.h - r.kernelH) / r.strideY + 1;
                    want.w = (in.w - r.kernelW) / r.strideX + 1;
                }
                // A convolution's channel count does not follow from its input, so it is taken
                // from the table. WeightRangesAreContiguous ties it down instead, because kernel
                // and bias sizes depend on it.
                if (r.type == fx::kOpConv2D) want.c = out.c;
                break;
            case fx::kOpTransposeConv2D:
                want = {1, in.h * r.strideY, in.w * r.strideX, out.c};
                EXPECT_EQ(r.padMode, fx::kPadValid) << "op " << k;
                break;
            case fx::kOpAdd:
            case fx::kOpMul: {
                const TensorShape& b = shape(r.input2);
                // Either operand may be the broadcast one, so they are ordered by element count.
                // On a tie the first input counts as big, and only an equal shape or a 1x1x1xC
                // pair passes.
                const TensorShape& big = elements(in) >= elements(b) ? in : b;
                const TensorShape& small = elements(in) >= elements(b) ? b : in;
                want = big;
                EXPECT_TRUE(sameShape(small, big) || sameShape(small, TensorShape{1, 1, 1, big.c}))
                    << "op " << k << " operands " << str(in) << " and " << str(b);
                break;
            }
            case fx::kOpGlobalAvgPool: want = {1, 1, 1, in.c}; break;
            case fx::kOpResize: want = {1, in.h * 2, in.w * 2, in.c}; break;
            case fx::kOpPad:
                // Pad has no fields of its own and reuses the general ones: the strides hold the
                // rows added, padMode and activation the columns, and the two offsets the
                // channels. They must not be read here as strides, modes or weight positions.
                want = {1, in.h + r.strideX + r.strideY, in.w + r.padMode + r.activation,
                        in.c + r.weightOffset + r.biasOffset};
                break;
            case fx::kOpReshape:
                // The target shape is free, so the final comparison holds by construction and the
                // element count is the actual check. Concat below works the same way with the sum
                // of both inputs.
                want = out;
                EXPECT_EQ(elements(in), elements(out)) << "op " << k;
                break;
            case fx::kOpConcat:
                want = out;
                EXPECT_EQ(elements(in) + elements(shape(r.input2)), elements(out)) << "op " << k;
                break;
            default: break;  // elementwise: same shape
        }
        EXPECT_TRUE(sameShape(out, want)) << "op " << k << " type " << r.type << ": in " << str(in) << ", out "
                                          << str(out) << ", expected " << str(want);
        // A Valid windowed operator that follows a Pad is the explicitly padded
        // stride-2 step: n rows become (n + 2 - 3) / 2 + 1.
        if (r.padMode == fx::kPadValid && r.input > 0 && m().ops[r.input - 1].type == fx::kOpPad &&
            (r.type == fx::kOpConv2D || r.type == fx::kOpDepthwiseConv2D)) {
            // The producer of tensor r.input is operator r.input - 1. The r.input > 0 test in the
            // condition comes before that lookup, because the model input would otherwise index
            // ops[-1].
            const TensorShape& unpadded = shape(m().ops[r.input - 1].input);
            // With 224 rows before the Pad, (224 + 2 - 3) / 2 + 1 = 111 + 1 = 112, exactly half.
            EXPECT_EQ(out.h, (unpadded.h + 2 - 3) / 2 + 1) << "op " << k;
        }
    }
}

// Runs each TEST_P above once per row of kModels and labels the run with the model's name instead
// of an index.
INSTANTIATE_TEST_SUITE_P(Embedded, ModelTables, ::testing::ValuesIn(kModels),
                         [](const ::testing::TestParamInfo<ModelCase>& p) { return std::string(p.param.name); });

// The face detector pads its shortcuts with zero channels at the end only.
TEST(FaceModelTables, PadsAppendChannelsOnly) {
    const ModelDesc& m = fx::kFaceModel;
    for (int32_t k = 0; k < m.opCount; ++k) {
        const OpRecord& r = m.ops[k];
        if (r.type != fx::kOpPad) continue;
        EXPECT_EQ(r.strideX, 0) << "op " << k;
        EXPECT_EQ(r.strideY, 0) << "op " << k;
        EXPECT_EQ(r.padMode, 0) << "op " << k;
        EXPECT_EQ(r.activation, 0) << "op " << k;
        EXPECT_EQ(r.weightOffset, 0) << "op " << k << " adds channels in front";
        // Zero would make the Pad a plain copy; the other five amounts are already required to be
        // zero, so this field alone carries the growth.
        EXPECT_GT(r.biasOffset, 0) << "op " << k;
    }
    // Stem 5x5 3->24 at 0 with bias at 1800; first depthwise 3x3x24 at 1824/2040.
    EXPECT_EQ(m.ops[0].biasOffset, 5 * 5 * 3 * 24);
    // The stem's 1800 kernel weights and 24 biases end here. The depthwise kernel then adds 3 * 3
    // * 24 = 216, which puts its bias at 2040.
    EXPECT_EQ(m.ops[2].weightOffset, 1824);
    EXPECT_EQ(m.ops[2].biasOffset, 2040);
}

// The two person geometries share one operator list; only spatial sizes, the
// square model's pooling-window placeholders and the weights differ.
TEST(PersonModelTables, GeometriesShareTheGraph) {
    const ModelDesc& wide = fx::kPersonModelWide;
    const ModelDesc& square = fx::kPersonModelSquare;
    // Must stop the test on a mismatch, since the loop indexes both lists with the same k.
    ASSERT_EQ(wide.opCount, square.opCount);
    for (int32_t k = 0; k < wide.opCount; ++k) {
        // A copy, unlike b, because the pooling branch overwrites it.
        OpRecord a = wide.ops[k];
        const OpRecord& b = square.ops[k];
        if (a.type == fx::kOpGlobalAvgPool) {
            // The OR is zero only if all five fields are zero, so one check covers them.
            EXPECT_EQ(a.strideX | a.strideY | a.padMode | a.kernelH | a.kernelW, 0) << "op " << k;
            const TensorShape& in = square.tensors[b.input];
            EXPECT_EQ(b.kernelH, in.h) << "op " << k;
            EXPECT_EQ(b.kernelW, in.w) << "op " << k;
            EXPECT_EQ(b.strideY, in.h) << "op " << k;
            EXPECT_EQ(b.strideX, in.w) << "op " << k;
            EXPECT_EQ(b.padMode, fx::kPadValid) << "op " << k;
            // The window fields differ by design and have just been checked one by one, so the
            // square record is taken over to keep the byte comparison below from tripping on them.
            a = b;
        }
        // Compares whole records, so input and output indices and weight offsets must agree too,
        // not just the operator types.
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "op " << k;
    }
    // Both inputs are 256 wide, so widths and channels must match exactly and only the heights
    // scale.
    for (int32_t t = 0; t < wide.tensorCount; ++t) {
        const TensorShape& a = wide.tensors[t];
        const TensorShape& b = square.tensors[t];
        EXPECT_EQ(a.c, b.c) << "tensor " << t;
        EXPECT_EQ(a.w, b.w) << "tensor " << t;
        // 144 rows scale to 256: 72->128, 9->16, 1 stays 1.
        EXPECT_EQ(a.h == 1 ? 1 : a.h * 16 / 9, b.h) << "tensor " << t;
    }
    // A sample of the first 1000 halves is enough to tell the blocks apart, and it stays well
    // inside the 106401 values each person model holds.
    EXPECT_NE(std::memcmp(wide.weights, square.weights, sizeof(uint16_t) * 1000), 0)
        << "the two geometries carry separately trained weights";
}

// Trained weights are finite halves (exponent field below 31).
TEST(ModelWeights, AreFiniteHalves) {
    for (const ModelDesc* m : {&fx::kFaceModel, &fx::kPersonModelWide, &fx::kPersonModelSquare, &fx::kDepthModel}) {
        for (int32_t i = 0; i < m->weightCount; ++i) {
            // The mask keeps the five exponent bits; all of them set means Inf or NaN. 0x3c00
            // (1.0) and 0x7bff (65504, the largest finite half) both pass.
            ASSERT_NE(m->weights[i] & 0x7c00, 0x7c00) << "half " << i << " is Inf or NaN";
        }
    }
}

}  // namespace
