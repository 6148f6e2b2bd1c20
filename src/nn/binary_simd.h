// Add and Mul, vector paths: plain element by element when both operands have
// the output's size, otherwise per pixel with the per-channel operand reused.
#pragma once

#include "nn/simd_vec.h"

namespace fx::nn {
namespace {

template <class V, bool kMul>
void binaryVec(const OpArgs& a) {
    constexpr int L = V::kLanes;
    const size_t n = a.ySize;
    if (n == 0) return;
    const int32_t act = a.rec.activation;
    auto op = [&](V u, V v) { return activateVec(kMul ? mul(u, v) : add(u, v), act); };
    const bool xFull = a.xSize == n, bFull = a.x2Size == n;
    if (a.y3 != nullptr) {
        // A Mul with an Add joined (see OpArgs::y3): the product goes through
        // the same final store as a convolution's sums.
        const FusedOutputs fused = FusedOutputs::of(a);
        const size_t c = static_cast<size_t>(a.out.c);
        auto run = [&](auto store) {
            for (size_t p = 0; p < n / c; ++p) {
                const float* u = a.x + (xFull ? p * c : 0);
                const float* v = a.x2 + (bFull ? p * c : 0);
                for (size_t ch = 0; ch < c; ch += L) {
                    const int lanes = c - ch < static_cast<size_t>(L) ? static_cast<int>(c - ch) : L;
                    const V raw = kMul ? mul(loadN<V>(u + ch, lanes), loadN<V>(v + ch, lanes))
                                       : add(loadN<V>(u + ch, lanes), loadN<V>(v + ch, lanes));
                    store(raw, fused, a.y + p * c + ch, lanes < L, lanes);
                }
            }
        };
        if (fused.sumOnly())
            run(storeSumOnly<V>);
        else
            run(storeTileOutput<V>);
        return;
    }
    if (xFull && bFull) {
        size_t i = 0;
        for (; i + L <= n; i += L) op(V::load(a.x + i), V::load(a.x2 + i)).store(a.y + i);
        if (i < n) {
            const int rest = static_cast<int>(n - i);
            op(V::loadPart(a.x + i, rest), V::loadPart(a.x2 + i, rest)).storePart(a.y + i, rest);
        }
        return;
    }
    const size_t c = static_cast<size_t>(a.out.c);
    const size_t pixels = n / c;
    for (size_t p = 0; p < pixels; ++p) {
        const float* u = a.x + (xFull ? p * c : 0);
        const float* v = a.x2 + (bFull ? p * c : 0);
        float* y = a.y + p * c;
        for (size_t ch = 0; ch < c; ch += L) {
            const int lanes = c - ch < static_cast<size_t>(L) ? static_cast<int>(c - ch) : L;
            storeN<V>(op(loadN<V>(u + ch, lanes), loadN<V>(v + ch, lanes)), y + ch, lanes);
        }
    }
}

}  // namespace
}  // namespace fx::nn
