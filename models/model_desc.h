// Compact description of an embedded network: tensor table, operator table in
// execution order, and one block of IEEE half-precision weights. All tables are
// constant data with static lifetime; nothing is read from disk.
#pragma once

#include <cstdint>

namespace fx {

// Batch, rows, columns, channels. Data is NHWC float; row 0 is the top row.
struct TensorShape {
    int32_t n, h, w, c;
};

enum OpType : int32_t {
    kOpConv2D = 1,
    kOpDepthwiseConv2D = 2,
    kOpHardSwish = 3,
    kOpRelu = 4,
    kOpRelu6 = 5,
    kOpSigmoid = 6,
    kOpAdd = 7,
    kOpMul = 8,
    kOpGlobalAvgPool = 9,
    kOpAvgPool = 10,
    kOpMaxPool = 11,
    kOpResize = 12,
    kOpPad = 13,
    kOpReshape = 14,
    kOpConcat = 15,
    kOpTransposeConv2D = 16,
};

enum PadMode : int32_t { kPadSame = 0, kPadValid = 1 };
enum FusedActivation : int32_t { kActNone = 0, kActRelu = 1, kActRelu6 = 2 };

// Twelve int32 fields. Non-convolution operators reuse fields 4..9 (see the
// kernels for their meaning: Resize flags, Pad amounts, Concat axis).
struct OpRecord {
    int32_t type;
    int32_t input;
    int32_t input2;
    int32_t output;
    int32_t strideX;
    int32_t strideY;
    int32_t padMode;
    int32_t activation;
    int32_t weightOffset;  // in halves
    int32_t biasOffset;    // in halves; negative: no bias
    int32_t kernelH;
    int32_t kernelW;
};
static_assert(sizeof(OpRecord) == 48);

struct ModelDesc {
    const TensorShape* tensors;
    int32_t tensorCount;
    const OpRecord* ops;
    int32_t opCount;
    const uint16_t* weights;
    int32_t weightCount;
    int32_t inputTensor;
    int32_t outputTensor0;
    int32_t outputTensor1;  // -1 with one output
    int32_t outputCount;
};

extern const ModelDesc kFaceModel;
extern const ModelDesc kPersonModelWide;
extern const ModelDesc kPersonModelSquare;
extern const ModelDesc kDepthModel;

}  // namespace fx
