// The vector kernels of one width; included once by each
// per-instruction-set translation unit. Everything here and in the headers it
// includes has internal linkage (anonymous namespace).
#pragma once

#include "nn/activations_simd.h"
#include "nn/binary_simd.h"
#include "nn/conv2d_simd.h"
#include "nn/depthwise_conv2d_simd.h"
#include "nn/pooling_simd.h"
#include "nn/resize_simd.h"
#include "nn/transpose_conv2d_simd.h"

namespace fx::nn {
namespace {

// The arithmetic kernels of width V, evaluated at compile time (constinit in
// the unit): data movement keeps the scalar kernels.
template <class V>
constexpr VectorKernels vectorKernels() {
    VectorKernels t;
    t.op[kOpConv2D] = &conv2dVec<V>;
    t.op[kOpDepthwiseConv2D] = &depthwiseConv2dVec<V>;
    t.op[kOpHardSwish] = &hardSwishVec<V>;
    t.op[kOpRelu] = &reluVec<V>;
    t.op[kOpRelu6] = &relu6Vec<V>;
    t.op[kOpSigmoid] = &sigmoidVec<V>;
    t.op[kOpAdd] = &binaryVec<V, false>;
    t.op[kOpMul] = &binaryVec<V, true>;
    t.op[kOpGlobalAvgPool] = &globalAvgPoolVec<V>;
    t.op[kOpAvgPool] = &poolVec<V, false>;
    t.op[kOpMaxPool] = &poolVec<V, true>;
    t.op[kOpResize] = &resizeVec<V>;
    t.op[kOpTransposeConv2D] = &transposeConv2dVec<V>;
    return t;
}

}  // namespace
}  // namespace fx::nn
