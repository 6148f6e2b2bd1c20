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

// Eight lanes of the same double-precision arithmetic as sigmoidScalar; GCC
// lowers the vector types to the unit's instruction set.
typedef float Float8 __attribute__((vector_size(32)));
typedef double Double8 __attribute__((vector_size(64)));
typedef int64_t Int8x64 __attribute__((vector_size(64)));

inline void sigmoidVec(const OpArgs& a) {
    const size_t n = a.ySize;
    size_t i = 0;
    // Two independent groups per step keep the long Horner chains overlapped.
    for (; i + 16 <= n; i += 16) {
        Float8 x0, x1;
        std::memcpy(&x0, a.x + i, sizeof x0);
        std::memcpy(&x1, a.x + i + 8, sizeof x1);
        Double8 t0 = -__builtin_convertvector(x0, Double8);
        Double8 t1 = -__builtin_convertvector(x1, Double8);
        expClamped<Double8, Int8x64>(t0);
        expClamped<Double8, Int8x64>(t1);
        const Float8 y0 = 1.0f / (__builtin_convertvector(t0, Float8) + 1.0f);
        const Float8 y1 = 1.0f / (__builtin_convertvector(t1, Float8) + 1.0f);
        std::memcpy(a.y + i, &y0, sizeof y0);
        std::memcpy(a.y + i + 8, &y1, sizeof y1);
    }
    for (; i + 8 <= n; i += 8) {
        Float8 x;
        std::memcpy(&x, a.x + i, sizeof x);
        Double8 t = -__builtin_convertvector(x, Double8);
        expClamped<Double8, Int8x64>(t);
        const Float8 e = __builtin_convertvector(t, Float8);
        const Float8 y = 1.0f / (e + 1.0f);
        std::memcpy(a.y + i, &y, sizeof y);
    }
    for (; i < n; ++i) a.y[i] = sigmoidScalar(a.x[i]);
}

}  // namespace
}  // namespace fx::nn
