// Elementwise activations, vector paths. Sigmoid stays on the scalar
// reference: its exponential is the C library's double-precision exp.
#pragma once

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
    const V three = V::set1(3.0f), six = V::set1(6.0f), sixth = V::set1(0.16666667f);
    mapElements<V>(a, [&](V x) {
        const V t = min(six, max(V::zero(), add(x, three)));
        return mul(mul(x, t), sixth);
    });
}

template <class V>
void reluVec(const OpArgs& a) {
    mapElements<V>(a, [](V x) { return activateVec(x, kActRelu); });
}

template <class V>
void relu6Vec(const OpArgs& a) {
    mapElements<V>(a, [](V x) { return activateVec(x, kActRelu6); });
}

}  // namespace
}  // namespace fx::nn
