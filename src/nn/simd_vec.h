// Vector types of the per-instruction-set kernel builds. Each translation unit
// that includes this header is compiled with its own target flags, so every
// definition here has internal linkage: no function compiled for a wide
// instruction set may be picked by the linker for another unit.
//
// Semantics shared by all widths (and by the scalar reference):
//   max(a, b) = a > b ? a : b,  min(a, b) = a < b ? a : b  (x86 MAXPS/MINPS),
//   add and mul are single IEEE operations; nothing is ever fused.
#pragma once

#include <immintrin.h>

#include "nn/kernels.h"

namespace fx::nn {
namespace {

#if defined(__SSE2__)
struct VecSse {
    static constexpr int kLanes = 4;
    static constexpr int kRegisters = 16;
    __m128 v;
    static VecSse load(const float* p) { return {_mm_loadu_ps(p)}; }
    static VecSse loadPart(const float* p, int n) {
        alignas(16) float t[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int i = 0; i < n; ++i) t[i] = p[i];
        return {_mm_load_ps(t)};
    }
    void store(float* p) const { _mm_storeu_ps(p, v); }
    void storePart(float* p, int n) const {
        alignas(16) float t[4];
        _mm_store_ps(t, v);
        for (int i = 0; i < n; ++i) p[i] = t[i];
    }
    static VecSse set1(float f) { return {_mm_set1_ps(f)}; }
    static VecSse zero() { return {_mm_setzero_ps()}; }
    friend VecSse add(VecSse a, VecSse b) { return {_mm_add_ps(a.v, b.v)}; }
    friend VecSse mul(VecSse a, VecSse b) { return {_mm_mul_ps(a.v, b.v)}; }
    friend VecSse div(VecSse a, VecSse b) { return {_mm_div_ps(a.v, b.v)}; }
    friend VecSse max(VecSse a, VecSse b) { return {_mm_max_ps(a.v, b.v)}; }
    friend VecSse min(VecSse a, VecSse b) { return {_mm_min_ps(a.v, b.v)}; }
};
#endif

#if defined(__AVX2__)
struct VecAvx2 {
    static constexpr int kLanes = 8;
    static constexpr int kRegisters = 16;
    __m256 v;
    static __m256i mask(int n) {
        alignas(32) static const int kMaskTable[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kMaskTable + 8 - n));
    }
    static VecAvx2 load(const float* p) { return {_mm256_loadu_ps(p)}; }
    static VecAvx2 loadPart(const float* p, int n) { return {_mm256_maskload_ps(p, mask(n))}; }
    void store(float* p) const { _mm256_storeu_ps(p, v); }
    void storePart(float* p, int n) const { _mm256_maskstore_ps(p, mask(n), v); }
    static VecAvx2 set1(float f) { return {_mm256_set1_ps(f)}; }
    static VecAvx2 zero() { return {_mm256_setzero_ps()}; }
    friend VecAvx2 add(VecAvx2 a, VecAvx2 b) { return {_mm256_add_ps(a.v, b.v)}; }
    friend VecAvx2 mul(VecAvx2 a, VecAvx2 b) { return {_mm256_mul_ps(a.v, b.v)}; }
    friend VecAvx2 div(VecAvx2 a, VecAvx2 b) { return {_mm256_div_ps(a.v, b.v)}; }
    friend VecAvx2 max(VecAvx2 a, VecAvx2 b) { return {_mm256_max_ps(a.v, b.v)}; }
    friend VecAvx2 min(VecAvx2 a, VecAvx2 b) { return {_mm256_min_ps(a.v, b.v)}; }
};
#endif

#if defined(__AVX512F__)
struct VecAvx512 {
    static constexpr int kLanes = 16;
    static constexpr int kRegisters = 32;
    __m512 v;
    static __mmask16 mask(int n) { return static_cast<__mmask16>((1u << n) - 1u); }
    static VecAvx512 load(const float* p) { return {_mm512_loadu_ps(p)}; }
    static VecAvx512 loadPart(const float* p, int n) { return {_mm512_maskz_loadu_ps(mask(n), p)}; }
    void store(float* p) const { _mm512_storeu_ps(p, v); }
    void storePart(float* p, int n) const { _mm512_mask_storeu_ps(p, mask(n), v); }
    static VecAvx512 set1(float f) { return {_mm512_set1_ps(f)}; }
    static VecAvx512 zero() { return {_mm512_setzero_ps()}; }
    friend VecAvx512 add(VecAvx512 a, VecAvx512 b) { return {_mm512_add_ps(a.v, b.v)}; }
    friend VecAvx512 mul(VecAvx512 a, VecAvx512 b) { return {_mm512_mul_ps(a.v, b.v)}; }
    friend VecAvx512 div(VecAvx512 a, VecAvx512 b) { return {_mm512_div_ps(a.v, b.v)}; }
    // The zero-masking forms: GCC 12 flags the unmasked ones' undefined
    // pass-through operand as possibly uninitialised.
    friend VecAvx512 max(VecAvx512 a, VecAvx512 b) { return {_mm512_maskz_max_ps(0xFFFF, a.v, b.v)}; }
    friend VecAvx512 min(VecAvx512 a, VecAvx512 b) { return {_mm512_maskz_min_ps(0xFFFF, a.v, b.v)}; }
};
#endif

// Load/store of `n` lanes, n <= kLanes; the full case avoids the mask.
template <class V>
inline V loadN(const float* p, int n) {
    return n == V::kLanes ? V::load(p) : V::loadPart(p, n);
}
template <class V>
inline void storeN(V v, float* p, int n) {
    if (n == V::kLanes) v.store(p);
    else v.storePart(p, n);
}

// Fused activation with the scalar reference's comparisons:
// Relu: v > 0 ? v : 0 == max(v, 0); Relu6: v < 0 ? 0 : (v > 6 ? 6 : v)
// == min(6, max(0, v)) (NaN and -0 pass through as in the reference).
template <class V>
inline V activateVec(V v, int32_t activation) {
    if (activation == kActRelu) return max(v, V::zero());
    if (activation == kActRelu6) return min(V::set1(6.0f), max(V::zero(), v));
    return v;
}

// HardSwish, Relu and Relu6 by operator code, as ref::unaryOp computes them.
template <class V>
inline V unaryVec(V x, int32_t type) {
    if (type == kOpHardSwish) {
        const V t = min(V::set1(6.0f), max(V::zero(), add(x, V::set1(3.0f))));
        return mul(mul(x, t), V::set1(ref::kOneSixth));
    }
    if (type == kOpRelu) return activateVec(x, kActRelu);
    if (type == kOpRelu6) return activateVec(x, kActRelu6);
    return x;
}

// Final store of one accumulator vector of a convolution: fused activation,
// then, when the next elementwise operator is fused (y2Op != 0), its result at
// the same offset of the array `y2Base` (y lies in the array at `yBase`).
template <class V>
inline void storeTileOutput(V acc, int32_t activation, float* y, bool partial, int lanes, const float* yBase,
                            float* y2Base, int32_t y2Op) {
    const V out = activateVec(acc, activation);
    if (partial) out.storePart(y, lanes);
    else out.store(y);
    if (y2Op == 0) return;
    const V out2 = unaryVec(out, y2Op);
    float* y2 = y2Base + (y - yBase);
    if (partial) out2.storePart(y2, lanes);
    else out2.store(y2);
}

}  // namespace
}  // namespace fx::nn
