// CPU inference engine for the embedded networks: single precision, NHWC
// tensors, operators run in table order. The input and outputs have arrays of
// their own; intermediate results that no step needs at the same time share
// one arena (see NeuralNet::shareMemory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "models/model_desc.h"
#include "nn/kernels.h"

namespace fx {

// Allocates on cache-line boundaries: the kernels' full-width vector loads
// and stores then never straddle two lines (which halves their rate) when a
// row starts at a multiple of the vector width.
template <class T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlignment{64};
    CacheLineAllocator() = default;
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(::operator new(n * sizeof(T), kAlignment));
    }
    void deallocate(T* p, size_t) noexcept { ::operator delete(p, kAlignment); }
    friend bool operator==(const CacheLineAllocator&, const CacheLineAllocator&) { return true; }
};

// Float arrays the kernels read with full-width vector loads.
using AlignedFloats = std::vector<float, CacheLineAllocator<float>>;

// IEEE 754 half (sign, 5-bit exponent, 10-bit fraction) to single precision.
// Subnormals are exact; exponent 31 gives infinity or the canonical quiet NaN.
float halfToFloat(uint16_t h);

// One operator of a loaded network: the table record's fields unchanged, plus
// the converted weights that the net owns.
struct PreparedOp {
    int32_t type = 0;
    int32_t input = 0;
    int32_t input2 = -1;
    int32_t output = 0;
    int32_t strideX = 0;
    int32_t strideY = 0;
    int32_t padMode = 0;
    int32_t activation = 0;
    int32_t weightOffset = 0;
    int32_t biasOffset = -1;
    int32_t kernelH = 0;
    int32_t kernelW = 0;
    // Conv2D: [kernelH][kernelW][Cin][Cout] (output channel fastest).
    // DepthwiseConv2D: [kernelH][kernelW][C]. TransposeConv2D: [Cout][kernelH][kernelW][Cin].
    AlignedFloats weights;
    AlignedFloats bias;  // Cout values; zeros when the record has no bias
};

class NeuralNet {
public:
    // (Re)builds the instance for `model`: tensor arrays zeroed, weights
    // converted; every array of an earlier load is released first. Throws
    // only when memory or container limits are exceeded; the instance is then
    // empty (not loaded, holding no memory), never half built.
    bool load(const ModelDesc& model);
    bool loaded() const { return !preparedOps.empty(); }

    // Start of the input tensor's array (h*w*c floats, rows top-down); null
    // before the first load.
    float* inputData();
    // Executes every operator once. Allocates nothing.
    void run();
    // `run` is these steps in order, one kernel call each; a fused step also
    // writes the tensors of the operators folded into it (their own steps
    // then do nothing). For profiling tools: time each step on its own.
    size_t stepCount() const { return opArgs.size(); }
    void runStep(size_t k) const;
    const nn::OpArgs& stepArgs(size_t k) const { return opArgs[k]; }
    // k = 0 or 1; a one-output model answers both with its only output. Null
    // before the first load or for any other k.
    const float* outputData(int k) const;

    // Read-only views for tools and tests. The array of a result that only a
    // fused pass reads itself (see nn::OpArgs::storeY), or of an upsampled map
    // that only a pointwise convolution reads (see build), is unspecified.
    // Intermediate results share memory with results of other steps (see
    // shareMemory): after a run, a tensor's array holds its values only if no
    // step after its last reader reused the memory; the input and outputs
    // always keep their own arrays.
    const std::vector<TensorShape>& tensorShapes() const { return shapes; }
    const std::vector<PreparedOp>& operators() const { return preparedOps; }
    const float* tensorData(int index) const;
    // Floats of every array this load allocated for tensors and for the
    // intermediate results of reordered or fused steps.
    size_t arrayFloats() const;

private:
    void build(const ModelDesc& model);
    void shareMemory();
    void clear();

    std::vector<TensorShape> shapes;
    std::vector<AlignedFloats> buffers;
    std::vector<PreparedOp> preparedOps;
    // Arrays of intermediate results that only a reordered pair of steps
    // uses (see build); allocated at load like the tensors.
    std::vector<AlignedFloats> scratch;
    // The arrays that shareMemory placed, and where each tensor's array
    // lives (empty when nothing was placed).
    AlignedFloats arena;
    std::vector<float*> tensorAt;
    int32_t inputIndex = 0;
    int32_t outputIndex0 = 0;
    int32_t outputIndex1 = 0;
    // Kernel arguments resolved once per load; they point into `buffers` and
    // `preparedOps`, which do not reallocate until the next load.
    std::vector<nn::OpArgs> opArgs;
    // The pointwise halves of fused separable pairs (see nn::OpArgs::pointwise),
    // reserved once per load so that the pointers to them stay valid.
    std::vector<nn::OpArgs> chained;
};

}  // namespace fx
