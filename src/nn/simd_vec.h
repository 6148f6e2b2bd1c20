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

// For the lambdas of a register tile: left to itself the compiler may call
// one out of line, and the accumulators it touches then leave the registers.
#define FX_NN_INLINE __attribute__((always_inline))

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
    // r[i] lane j <-> r[j] lane i for the kLanes vectors at r.
    static void transpose(VecSse* r) { _MM_TRANSPOSE4_PS(r[0].v, r[1].v, r[2].v, r[3].v); }
    // lo = a0 b0 a1 b1 ..., hi = the upper halves alike.
    static void interleave(VecSse a, VecSse b, VecSse& lo, VecSse& hi) {
        lo.v = _mm_unpacklo_ps(a.v, b.v);
        hi.v = _mm_unpackhi_ps(a.v, b.v);
    }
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
    static void transpose(VecAvx2* r) {
        __m256 t[8], u[8];
        for (int i = 0; i < 8; i += 2) {
            t[i] = _mm256_unpacklo_ps(r[i].v, r[i + 1].v);
            t[i + 1] = _mm256_unpackhi_ps(r[i].v, r[i + 1].v);
        }
        for (int i = 0; i < 8; i += 4) {
            u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
            u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
            u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
            u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
        }
        for (int i = 0; i < 4; ++i) {
            r[i].v = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
            r[i + 4].v = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
        }
    }
    static void interleave(VecAvx2 a, VecAvx2 b, VecAvx2& lo, VecAvx2& hi) {
        const __m256 l = _mm256_unpacklo_ps(a.v, b.v), h = _mm256_unpackhi_ps(a.v, b.v);
        lo.v = _mm256_permute2f128_ps(l, h, 0x20);
        hi.v = _mm256_permute2f128_ps(l, h, 0x31);
    }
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
    // The zero-masking forms here and below: GCC 12 flags the unmasked ones'
    // undefined pass-through operand as possibly uninitialised.
    friend VecAvx512 max(VecAvx512 a, VecAvx512 b) { return {_mm512_maskz_max_ps(0xFFFF, a.v, b.v)}; }
    friend VecAvx512 min(VecAvx512 a, VecAvx512 b) { return {_mm512_maskz_min_ps(0xFFFF, a.v, b.v)}; }
    static void transpose(VecAvx512* r) {
        __m512 t[16], u[16];
        for (int i = 0; i < 16; i += 2) {
            t[i] = _mm512_maskz_unpacklo_ps(0xFFFF, r[i].v, r[i + 1].v);
            t[i + 1] = _mm512_maskz_unpackhi_ps(0xFFFF, r[i].v, r[i + 1].v);
        }
        // Within each 128-bit block: rows 4k..4k+3 transposed.
        for (int i = 0; i < 16; i += 4) {
            u[i] = _mm512_maskz_shuffle_ps(0xFFFF, t[i], t[i + 2], 0x44);
            u[i + 1] = _mm512_maskz_shuffle_ps(0xFFFF, t[i], t[i + 2], 0xEE);
            u[i + 2] = _mm512_maskz_shuffle_ps(0xFFFF, t[i + 1], t[i + 3], 0x44);
            u[i + 3] = _mm512_maskz_shuffle_ps(0xFFFF, t[i + 1], t[i + 3], 0xEE);
        }
        // Then the 4x4 arrangement of 128-bit blocks.
        for (int i = 0; i < 16; i += 8) {
            for (int j = 0; j < 4; ++j) {
                t[i + j] = _mm512_maskz_shuffle_f32x4(0xFFFF, u[i + j], u[i + j + 4], 0x88);
                t[i + j + 4] = _mm512_maskz_shuffle_f32x4(0xFFFF, u[i + j], u[i + j + 4], 0xDD);
            }
        }
        for (int j = 0; j < 8; ++j) {
            r[j].v = _mm512_maskz_shuffle_f32x4(0xFFFF, t[j], t[j + 8], 0x88);
            r[j + 8].v = _mm512_maskz_shuffle_f32x4(0xFFFF, t[j], t[j + 8], 0xDD);
        }
    }
    static void interleave(VecAvx512 a, VecAvx512 b, VecAvx512& lo, VecAvx512& hi) {
        const __m512i kLo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        const __m512i kHi = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        lo.v = _mm512_maskz_permutex2var_ps(0xFFFF, a.v, kLo, b.v);
        hi.v = _mm512_maskz_permutex2var_ps(0xFFFF, a.v, kHi, b.v);
    }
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

// What a convolution writes besides its own output: the fused elementwise
// operator's result (y2Op != 0) and the fused Add's (y3Base != null), at the
// same offsets as in the output array at yBase (see OpArgs).
struct FusedOutputs {
    int32_t activation = 0;
    const float* yBase = nullptr;
    float* y2Base = nullptr;
    int32_t y2Op = 0;
    float* y3Base = nullptr;
    const float* addend = nullptr;
    bool addendFirst = false;
    bool addReadsY2 = false;
    int32_t y3Activation = 0;
    bool storeY = true;
    bool storeY2 = true;

    bool sumOnly() const {
        return !storeY && y2Op == 0 && activation == kActNone && y3Base != nullptr && y3Activation == kActNone;
    }

    static FusedOutputs of(const OpArgs& a) {
        FusedOutputs f;
        f.activation = a.rec.activation;
        f.yBase = a.y;
        f.y2Base = a.y2;
        f.y2Op = a.y2 != nullptr ? a.y2Op : 0;
        f.y3Base = a.y3;
        f.addend = a.addend;
        f.addendFirst = a.addendFirst;
        f.addReadsY2 = a.addReadsY2;
        f.y3Activation = a.y3Activation;
        f.storeY = a.storeY;
        f.storeY2 = a.storeY2;
        return f;
    }
};

// The store of a fused pass that writes only the Add's result (no own
// output, no second operator, no activation on either): the usual form of a
// Mul or Resize with an Add joined. Same sum as TileOutput::store.
template <class V>
inline void storeSumOnly(V raw, const FusedOutputs& f, float* y, bool partial, int lanes) {
    const size_t offset = static_cast<size_t>(y - f.yBase);
    const float* o = f.addend + offset;
    const V other = partial ? V::loadPart(o, lanes) : V::load(o);
    const V sum = f.addendFirst ? add(other, raw) : add(raw, other);
    if (partial)
        sum.storePart(f.y3Base + offset, lanes);
    else
        sum.store(f.y3Base + offset);
}

// Where a tile of NP pixels by NV channel vectors goes: vector v of pixel p at
// y0 + p * yStep + v * L, the last vector of each pixel `lastLanes` wide when
// kPartial.
template <class V, int NV, bool kPartial>
struct TileOutput {
    float* y0;
    size_t yStep;
    int lastLanes;
    const FusedOutputs& fused;

    float* at(int p, int v) const { return y0 + static_cast<size_t>(p) * yStep + static_cast<size_t>(v) * V::kLanes; }
    bool partial(int v) const { return kPartial && v == NV - 1; }
    float* at2(int p, int v) const { return fused.y2Base + (at(p, v) - fused.yBase); }
    float* at3(int p, int v) const { return fused.y3Base + (at(p, v) - fused.yBase); }
    V addendAt(int p, int v) const {
        const float* o = fused.addend + (at(p, v) - fused.yBase);
        return partial(v) ? V::loadPart(o, lastLanes) : V::load(o);
    }
    void put(V x, float* y, int v) const {
        if (partial(v))
            x.storePart(y, lastLanes);
        else
            x.store(y);
    }

    // Final stores of the tile's accumulators (consumed): the fused
    // activation, the pass's own output, the fused elementwise operator's,
    // then the fused Add's, each stage over the whole tile, so that each
    // decision is taken once per tile instead of once per vector (the
    // per-vector tests cost about as much as a short convolution's
    // arithmetic).
    template <int NP>
    FX_NN_INLINE void store(V (&acc)[NP][NV]) const {
        const FusedOutputs& f = fused;
        auto each = [&](auto fn) FX_NN_INLINE {
#pragma GCC unroll 16
            for (int p = 0; p < NP; ++p)
#pragma GCC unroll 16
                for (int v = 0; v < NV; ++v) fn(acc[p][v], p, v);
        };
        if (f.activation == kActRelu)
            each([](V& x, int, int) FX_NN_INLINE { x = activateVec(x, kActRelu); });
        else if (f.activation == kActRelu6)
            each([](V& x, int, int) FX_NN_INLINE { x = activateVec(x, kActRelu6); });
        if (f.storeY) each([&](V& x, int p, int v) FX_NN_INLINE { put(x, at(p, v), v); });
        if (f.y2Op != 0) {
            auto second = [&](auto op) FX_NN_INLINE {
                if (f.addReadsY2) {
                    each([&](V& x, int, int) FX_NN_INLINE { x = op(x); });
                    if (f.storeY2) each([&](V& x, int p, int v) FX_NN_INLINE { put(x, at2(p, v), v); });
                } else if (f.storeY2) {
                    each([&](V& x, int p, int v) FX_NN_INLINE { put(op(x), at2(p, v), v); });
                }
            };
            if (f.y2Op == kOpHardSwish)
                second([](V x) FX_NN_INLINE { return unaryVec(x, kOpHardSwish); });
            else if (f.y2Op == kOpRelu)
                second([](V x) FX_NN_INLINE { return unaryVec(x, kOpRelu); });
            else
                second([&](V x) FX_NN_INLINE { return unaryVec(x, f.y2Op); });
        }
        if (f.y3Base == nullptr) return;
        auto third = [&](auto act) FX_NN_INLINE {
            if (f.addendFirst)
                each([&](V& x, int p, int v) FX_NN_INLINE { put(act(add(addendAt(p, v), x)), at3(p, v), v); });
            else
                each([&](V& x, int p, int v) FX_NN_INLINE { put(act(add(x, addendAt(p, v))), at3(p, v), v); });
        };
        if (f.y3Activation == kActRelu)
            third([](V x) FX_NN_INLINE { return activateVec(x, kActRelu); });
        else if (f.y3Activation == kActRelu6)
            third([](V x) FX_NN_INLINE { return activateVec(x, kActRelu6); });
        else
            third([](V x) FX_NN_INLINE { return x; });
    }
};

// Final store of one vector at `y` (a pass that is not a register tile):
// the tile store below for one pixel by one vector.
template <class V>
inline void storeTileOutput(V acc, const FusedOutputs& f, float* y, bool partial, int lanes) {
    V tile[1][1] = {{acc}};
    if (partial)
        TileOutput<V, 1, true>{y, 0, lanes, f}.store(tile);
    else
        TileOutput<V, 1, false>{y, 0, lanes, f}.store(tile);
}

}  // namespace
}  // namespace fx::nn
