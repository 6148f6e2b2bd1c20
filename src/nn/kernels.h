// Operator kernels of the network executor: one argument record shared by all
// sixteen operators and the table of kernel functions for one instruction set.
//
// Arithmetic contract, identical in every table: single precision, every
// product rounded before it is added (the build forbids contraction into FMA),
// sums formed in the documented order per output element. Vector paths only
// spread independent output channels (or pixels) over lanes, so they give the
// same bytes as the scalar reference.
#pragma once

#include <cstddef>
#include <cstdint>

#include "models/model_desc.h"

#if defined(__FAST_MATH__)
#error "the network kernels must not be built with fast-math"
#endif

namespace fx::nn {

struct OpArgs {
    OpRecord rec{};               // the operator's fields as stored in the table
    const float* x = nullptr;     // tensor `input`
    const float* x2 = nullptr;    // tensor `input2`, when the operator reads one
    float* y = nullptr;           // tensor `output`
    TensorShape in{}, in2{}, out{};
    size_t xSize = 0, x2Size = 0, ySize = 0;  // floats
    const float* weights = nullptr;
    const float* bias = nullptr;
    // Set by NeuralNet::load when the next operator is HardSwish, Relu or Relu6
    // on this operator's output alone: the convolution then also writes that
    // operator's result (its `type` code here) to `y2` in the same pass, and
    // the separate operator is skipped. Both arrays hold exactly what the two
    // operators would write one after the other.
    float* y2 = nullptr;
    int32_t y2Op = 0;
    // Set by NeuralNet::load when the operator after those is an Add of this
    // result (`y`, or `y2` when addReadsY2) and another tensor of the same
    // size, `addend`: the pass then also writes the Add's output to `y3`, with
    // the Add's operand order and fused activation, and the Add is skipped.
    // Also set on a nearest-neighbour Resize or a Mul followed by such an Add.
    float* y3 = nullptr;
    const float* addend = nullptr;  // same element layout as y
    bool addendFirst = false;       // the Add reads `addend` as its first operand
    bool addReadsY2 = false;
    int32_t y3Activation = 0;
    // Cleared by NeuralNet::load for the array of a fused pass that no later
    // step reads and that is no output of the network (the convolution's own
    // result when only the fused operators read it, or y2 when only the fused
    // Add does): the vector kernels then skip its stores, and its contents are
    // unspecified. The scalar kernels still write it.
    bool storeY = true;
    bool storeY2 = true;
    // Set by NeuralNet::load when a zero Pad before this convolution was
    // folded into it: `x` and `in` are then the Pad's input, and these are the
    // rows and columns of zeros before it (the taps that fall on them, or
    // beyond the input's end, are skipped). -1: from the record's pad mode.
    int32_t padTop = -1;
    int32_t padLeft = -1;
    // Set by NeuralNet::load on a depthwise convolution whose result only the
    // next operator, a 1x1 stride-1 Conv2D, reads: the arguments of that
    // convolution, which this pass then also runs. The vector kernels go
    // band by band: `bandRows` rows of depthwise output into `band` (owned by
    // the net), then the pointwise convolution of those rows while they are
    // still in cache, so the depthwise array itself is never written and its
    // contents are unspecified. The scalar kernel writes it whole, then runs
    // the convolution on it.
    const OpArgs* pointwise = nullptr;
    float* band = nullptr;
    int32_t bandRows = 0;
};

// The arguments of pointwise convolution `a` restricted to output rows
// [row0, row0 + rows), reading those rows from `x` instead of a.x: the
// output and fused arrays start at that row. A 1x1 stride-1 convolution
// computes every pixel from that pixel alone, so running it on consecutive
// row slices writes what one run over the whole map writes.
static inline OpArgs pointwiseRows(const OpArgs& a, int row0, int rows, const float* x) {
    OpArgs s = a;
    const size_t first = static_cast<size_t>(row0) * static_cast<size_t>(a.out.w);
    const size_t pixels = static_cast<size_t>(rows) * static_cast<size_t>(a.out.w);
    const size_t cout = static_cast<size_t>(a.out.c);
    s.x = x;
    s.in.h = rows;
    s.out.h = rows;
    s.xSize = pixels * static_cast<size_t>(a.in.c);
    s.ySize = pixels * cout;
    s.y = a.y + first * cout;
    if (a.y2 != nullptr) s.y2 = a.y2 + first * cout;
    if (a.y3 != nullptr) {
        s.y3 = a.y3 + first * cout;
        s.addend = a.addend + first * cout;
    }
    return s;
}

using KernelFn = void (*)(const OpArgs&);

// Number of entries: one per operator code 0..16; entry 0 does nothing.
inline constexpr int kKernelSlots = 17;

struct KernelTable {
    const char* name = "";
    KernelFn op[kKernelSlots] = {};
};

enum class Isa : int { kScalar = 0, kSse = 1, kAvx2 = 2, kAvx512 = 3 };

const char* isaName(Isa isa);
bool parseIsa(const char* text, Isa& isa);   // "scalar", "sse", "avx2", "avx512"
bool isaSupported(Isa isa);                  // compiled in and offered by this CPU
Isa bestIsa();
// The table every net uses: the best supported instruction set, chosen once
// on first use. The plugin reads no environment; tools and tests switch
// widths with forceIsa.
const KernelTable& activeKernels();
Isa activeIsa();
// Switches every net to `isa`; false (and no change) when unsupported.
bool forceIsa(Isa isa);
// The table of one instruction set, or null when unsupported.
const KernelTable* kernelsFor(Isa isa);

// Zero padding before the first row / column of a Same window.
static inline int samePadding(int kernel, int stride, int outSize, int inSize) {
    const int total = kernel + stride * (outSize - 1) - inSize;
    return total > 0 ? total / 2 : 0;
}

// A convolution's zero rows and columns before its input: a folded Pad's, or
// its pad mode's.
static inline int convPadTop(const OpArgs& a) {
    if (a.padTop >= 0) return a.padTop;
    return a.rec.padMode == kPadSame ? samePadding(a.rec.kernelH, a.rec.strideY, a.out.h, a.in.h) : 0;
}
static inline int convPadLeft(const OpArgs& a) {
    if (a.padLeft >= 0) return a.padLeft;
    return a.rec.padMode == kPadSame ? samePadding(a.rec.kernelW, a.rec.strideX, a.out.w, a.in.w) : 0;
}

// Scalar reference kernels, one per operator family file.
namespace ref {
void noop(const OpArgs&);
void conv2d(const OpArgs&);
void depthwiseConv2d(const OpArgs&);
void transposeConv2d(const OpArgs&);
void hardSwish(const OpArgs&);
void relu(const OpArgs&);
void relu6(const OpArgs&);
void sigmoid(const OpArgs&);
void add(const OpArgs&);
void mul(const OpArgs&);
void globalAvgPool(const OpArgs&);
void avgPool(const OpArgs&);
void maxPool(const OpArgs&);
void resize(const OpArgs&);
void pad(const OpArgs&);
void reshape(const OpArgs&);
void concat(const OpArgs&);

// Fused activation of the convolution family, pooling, Add and Mul.
static inline float activate(float v, int32_t activation) {
    if (activation == kActRelu) return v > 0.0f ? v : 0.0f;
    if (activation == kActRelu6) return v < 0.0f ? 0.0f : (v > 6.0f ? 6.0f : v);
    return v;
}

// The single-precision value nearest 1/6; HardSwish multiplies by it rather
// than dividing by 6.
inline constexpr float kOneSixth = 0.16666667f;

// The elementwise operators HardSwish, Relu and Relu6 by operator code.
static inline float unaryOp(float x, int32_t type) {
    if (type == kOpHardSwish) {
        float t = x + 3.0f;
        if (t < 0.0f) t = 0.0f;
        else if (t > 6.0f) t = 6.0f;
        return (x * t) * kOneSixth;
    }
    if (type == kOpRelu) return x > 0.0f ? x : 0.0f;
    if (type == kOpRelu6) return x < 0.0f ? 0.0f : (x > 6.0f ? 6.0f : x);
    return x;
}

// The operators fused into a convolution (see OpArgs::y2 and y3) on the `n`
// finished outputs starting at `y`.
static inline void writeFused(const OpArgs& a, const float* y, int n) {
    const size_t offset = static_cast<size_t>(y - a.y);
    const float* value = y;
    if (a.y2 != nullptr) {
        float* y2 = a.y2 + offset;
        for (int i = 0; i < n; ++i) y2[i] = unaryOp(y[i], a.y2Op);
        if (a.addReadsY2) value = y2;
    }
    if (a.y3 == nullptr) return;
    const float* other = a.addend + offset;
    float* y3 = a.y3 + offset;
    for (int i = 0; i < n; ++i)
        y3[i] = activate(a.addendFirst ? other[i] + value[i] : value[i] + other[i], a.y3Activation);
}
}  // namespace ref

// The vector kernels of one instruction set: for each operator code the
// kernel that replaces the scalar one, null where the scalar kernel stays (all
// null when that instruction set is not compiled in). Each array is constant
// data of its per-instruction-set translation unit (isa_sse.cpp, isa_avx2.cpp,
// isa_avx512.cpp, each compiled with its own target flags), initialised at
// compile time: no code of those units runs before isa.cpp has asked the CPU,
// and after that only the kernels themselves, through the table. The three
// arrays are the only symbols those units define for the linker; everything
// else they compile has internal linkage, so that the linker never picks a
// wide copy of a shared inline function for baseline code
// (scripts/check-isa-units.sh checks the object files).
struct VectorKernels {
    KernelFn op[kKernelSlots] = {};
};
extern const VectorKernels kSseKernels;
extern const VectorKernels kAvx2Kernels;
extern const VectorKernels kAvx512Kernels;

}  // namespace fx::nn
