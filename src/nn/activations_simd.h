// Elementwise activations, vector paths.
#pragma once

#include <cstring>

#include "nn/sigmoid_math.h"
#include "nn/simd_vec.h"

namespace fx::nn {
namespace {

template <class V, class F>
inline void mapElements(const OpArgs& a, F&& f) {
    constexpr int L = V::kLanes;
    const size_t n = a.ySize;
    size_t i = 0;
    for (; i + L <= n; i += L) f(V::load(a.x + i)).store(a.y + i);
    if (i < n) f(V::loadPart(a.x + i, static_cast<int>(n - i))).storePart(a.y + i, static_cast<int>(n - i));
}

template <class V>
void hardSwishVec(const OpArgs& a) {
    mapElements<V>(a, [](V x) { return unaryVec(x, kOpHardSwish); });
}

template <class V>
void reluVec(const OpArgs& a) {
    mapElements<V>(a, [](V x) { return unaryVec(x, kOpRelu); });
}

template <class V>
void relu6Vec(const OpArgs& a) {
    mapElements<V>(a, [](V x) { return unaryVec(x, kOpRelu6); });
}

// Half a float vector's lanes of the same double-precision arithmetic as
// sigmoidScalar, one double register per group (a wider GCC vector type would
// be split and spilled on narrower units); GCC lowers the vector types to the
// unit's instruction set.
typedef float Float2 __attribute__((vector_size(8)));
typedef double Double2 __attribute__((vector_size(16)));
typedef int64_t Int2x64 __attribute__((vector_size(16)));
typedef float Float4 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));
typedef int64_t Int4x64 __attribute__((vector_size(32)));
typedef float Float8 __attribute__((vector_size(32)));
typedef double Double8 __attribute__((vector_size(64)));
typedef int64_t Int8x64 __attribute__((vector_size(64)));

template <int N>
struct SigmoidGroup;
template <>
struct SigmoidGroup<2> {
    using F = Float2;
    using D = Double2;
    using I = Int2x64;
};
template <>
struct SigmoidGroup<4> {
    using F = Float4;
    using D = Double4;
    using I = Int4x64;
};
template <>
struct SigmoidGroup<8> {
    using F = Float8;
    using D = Double8;
    using I = Int8x64;
};

template <class V>
void sigmoidVec(const OpArgs& a) {
    constexpr int N = V::kLanes / 2;
    using FloatN = typename SigmoidGroup<N>::F;
    using DoubleN = typename SigmoidGroup<N>::D;
    using IntN = typename SigmoidGroup<N>::I;
    const size_t n = a.ySize;
    size_t i = 0;
    // Independent groups per step: the Horner chains are long (two dozen
    // dependent operations), so several must overlap to keep the units busy.
    constexpr int kGroups = 8;
    for (; i + kGroups * N <= n; i += kGroups * N) {
        DoubleN t[kGroups];
#pragma GCC unroll 8
        for (int g = 0; g < kGroups; ++g) {
            FloatN x;
            std::memcpy(&x, a.x + i + g * N, sizeof x);
            t[g] = -__builtin_convertvector(x, DoubleN);
        }
#pragma GCC unroll 8
        for (int g = 0; g < kGroups; ++g) expClamped<DoubleN, IntN>(t[g]);
#pragma GCC unroll 8
        for (int g = 0; g < kGroups; ++g) {
            const FloatN y = 1.0f / (__builtin_convertvector(t[g], FloatN) + 1.0f);
            std::memcpy(a.y + i + g * N, &y, sizeof y);
        }
    }
    for (; i < n; ++i) a.y[i] = sigmoidScalar(a.x[i]);
}

}  // namespace
}  // namespace fx::nn
