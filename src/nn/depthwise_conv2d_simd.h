// DepthwiseConv2D, vector paths. Lanes run over contiguous channels, a tile of
// output pixels along a row stays in registers; each element starts from its
// bias and adds its taps in (ky, kx) order, as in the scalar reference.
#pragma once

#include "nn/conv2d_simd.h"
#include "nn/simd_vec.h"

namespace fx::nn {
namespace {

// Output pixel p of a tile reads its window at x0 + p * xStep and writes at
// y0 + p * c, addressed from one base per three pixels as in convTileImpl.
template <class V, int NV, int NP, bool kPartial>
inline void depthwiseTileImpl(const float* x0, size_t xStep, int c, int ky0, int ky1, int kx0, int kx1, size_t rowStep,
                              const float* W, int kernelW, const float* bias, float* y0, int lastLanes,
                              const FusedOutputs& fused) {
    constexpr int L = V::kLanes;
    constexpr int kBases = (NP + 2) / 3;
    auto load = [&](const float* p, int v) {
        return (kPartial && v == NV - 1) ? V::loadPart(p, lastLanes) : V::load(p);
    };
    V acc[NP][NV];
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) {
        const V b = load(bias + v * L, v);
#pragma GCC unroll 16
        for (int p = 0; p < NP; ++p) acc[p][v] = b;
    }
    for (int ky = ky0; ky < ky1; ++ky) {
        const float* xb[kBases];
#pragma GCC unroll 16
        for (int j = 0; j < kBases; ++j)
            xb[j] = x0 + static_cast<size_t>(ky - ky0) * rowStep + 3 * static_cast<size_t>(j) * xStep;
        const float* w = W + (static_cast<size_t>(ky) * kernelW + kx0) * c;
        for (int kx = kx0; kx < kx1; ++kx) {
            V wv[NV];
#pragma GCC unroll 16
            for (int v = 0; v < NV; ++v) wv[v] = load(w + v * L, v);
#pragma GCC unroll 16
            for (int p = 0; p < NP; ++p)
#pragma GCC unroll 16
                for (int v = 0; v < NV; ++v)
                    acc[p][v] =
                        add(acc[p][v], mul(load(xb[p / 3] + static_cast<size_t>(p % 3) * xStep + v * L, v), wv[v]));
#pragma GCC unroll 16
            for (int j = 0; j < kBases; ++j) xb[j] += c;
            w += c;
        }
    }
    TileOutput<V, NV, kPartial>{y0, static_cast<size_t>(c), lastLanes, fused}.store(acc);
}

template <class V, int NV, int NP>
inline void depthwiseTile(const float* x0, size_t xStep, int c, int ky0, int ky1, int kx0, int kx1, size_t rowStep,
                          const float* W, int kernelW, const float* bias, float* y0, int lastLanes, const OpArgs& a) {
    const FusedOutputs fused = FusedOutputs::of(a);
    if (lastLanes == V::kLanes)
        depthwiseTileImpl<V, NV, NP, false>(x0, xStep, c, ky0, ky1, kx0, kx1, rowStep, W, kernelW, bias, y0, lastLanes,
                                            fused);
    else
        depthwiseTileImpl<V, NV, NP, true>(x0, xStep, c, ky0, ky1, kx0, kx1, rowStep, W, kernelW, bias, y0, lastLanes,
                                           fused);
}

template <class V>
constexpr int depthwiseTilePixels(int nv) {
    const int budget = V::kRegisters == 32 ? 20 : 10;
    const int p = budget / nv;
    return p > 8 ? 8 : (p < 1 ? 1 : p);
}

// Stride 1, kernel width K: a tile of NP output pixels along a row, one
// channel vector. Each kernel row's NP + K - 1 input vectors are loaded once
// and kept in registers for every tap that reaches them (instead of one load
// per tap and pixel): the window slides along the row in registers. Each
// element still starts from its bias and adds its taps in (ky, kx) order.
template <class V, int K, int NP, bool kPartial>
inline void depthwiseSlideTile(const float* x0, int c, int ky0, int ky1, size_t rowStep, const float* W,
                               const float* bias, float* y0, int lastLanes, const FusedOutputs& fused) {
    auto load = [&](const float* p) { return kPartial ? V::loadPart(p, lastLanes) : V::load(p); };
    V acc[NP][1];
    const V b = load(bias);
#pragma GCC unroll 16
    for (int p = 0; p < NP; ++p) acc[p][0] = b;
    for (int ky = ky0; ky < ky1; ++ky) {
        const float* xr = x0 + static_cast<size_t>(ky - ky0) * rowStep;
        const float* w = W + static_cast<size_t>(ky) * K * c;
        V xv[NP + K - 1];
#pragma GCC unroll 16
        for (int i = 0; i < NP + K - 1; ++i) {
            xv[i] = load(xr + static_cast<size_t>(i) * c);
            // Keeps the loaded vector in its register: left alone, the
            // compiler folds a fresh load into every multiply that reads it,
            // K loads per vector instead of one.
            asm("" : "+v"(xv[i].v));
        }
#pragma GCC unroll 8
        for (int kx = 0; kx < K; ++kx) {
            const V wv = load(w + static_cast<size_t>(kx) * c);
#pragma GCC unroll 16
            for (int p = 0; p < NP; ++p) acc[p][0] = add(acc[p][0], mul(xv[p + kx], wv));
        }
    }
    TileOutput<V, 1, kPartial>{y0, static_cast<size_t>(c), lastLanes, fused}.store(acc);
}

// Pixels per sliding tile: accumulators and the window's vectors must fit the
// register file beside one weight.
template <class V, int K>
constexpr int slideTilePixels() {
    return V::kRegisters == 32 ? (K <= 3 ? 10 : 8) : (K <= 3 ? 5 : 4);
}

// The interior pixels [ox, interiorHi) of an output row, stride 1, kernel
// width K, in sliding tiles (for 3x3 the leftover ones in smaller tiles);
// returns the first pixel it left.
template <class V, int NV, int K>
int depthwiseSlideRun(const OpArgs& a, const float* xRow, float* yRow, int ox, int interiorHi, int c0, int lastLanes,
                      int ky0, int ky1, int padLeft) {
    constexpr int L = V::kLanes;
    constexpr int NP = slideTilePixels<V, K>();
    const int c = a.out.c;
    const size_t rowStep = static_cast<size_t>(a.in.w) * c;
    const FusedOutputs fused = FusedOutputs::of(a);
    auto tile = [&](auto pixels, int first) {
        constexpr int kPixels = decltype(pixels)::value;
        const float* x0 = xRow + static_cast<size_t>(first - padLeft) * c + c0;
        float* y0 = yRow + static_cast<size_t>(first) * c + c0;
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            const float* W = a.weights + c0 + v * L;
            const float* bias = a.bias + c0 + v * L;
            if (v == NV - 1 && lastLanes != L)
                depthwiseSlideTile<V, K, kPixels, true>(x0 + v * L, c, ky0, ky1, rowStep, W, bias, y0 + v * L,
                                                        lastLanes, fused);
            else
                depthwiseSlideTile<V, K, kPixels, false>(x0 + v * L, c, ky0, ky1, rowStep, W, bias, y0 + v * L, L,
                                                         fused);
        }
    };
    if constexpr (K == 3) {
        forTiles<NP>(ox, interiorHi, tile);
    } else {
        // 5x5: smaller tail tiles measured slower than the general path's
        // single pixels, which cover all channel vectors at once.
        for (; ox + NP <= interiorHi; ox += NP) tile(std::integral_constant<int, NP>{}, ox);
    }
    return ox;
}

// Output row `oy`, written as row `outRow` of a.y (oy itself, or its place in
// a band).
template <class V, int NV>
void depthwiseRow(const OpArgs& a, int c0, int lastLanes, int oy, int outRow, int padTop, int padLeft) {
    constexpr int NP = depthwiseTilePixels<V>(NV);
    const OpRecord& r = a.rec;
    const int c = a.out.c;
    const int iyBase = oy * r.strideY - padTop;
    const int ky0 = iyBase < 0 ? -iyBase : 0;
    int ky1 = iyBase + r.kernelH > a.in.h ? a.in.h - iyBase : r.kernelH;
    if (ky1 < ky0) ky1 = ky0;
    const size_t rowStep = static_cast<size_t>(a.in.w) * c;
    const float* W = a.weights + c0;
    const float* bias = a.bias + c0;
    auto pixelIn = [&](int ox, int kx0) {
        const int ix = ox * r.strideX - padLeft + kx0;
        return a.x + (static_cast<size_t>(iyBase + ky0) * a.in.w + ix) * c + c0;
    };
    auto pixelOut = [&](int ox) { return a.y + (static_cast<size_t>(outRow) * a.out.w + ox) * c + c0; };
    int interiorLo = padLeft > 0 ? (padLeft + r.strideX - 1) / r.strideX : 0;
    int interiorHi = (a.in.w - r.kernelW + padLeft) >= 0 ? (a.in.w - r.kernelW + padLeft) / r.strideX + 1 : 0;
    if (interiorHi > a.out.w) interiorHi = a.out.w;
    if (interiorLo > a.out.w) interiorLo = a.out.w;
    if (interiorHi < interiorLo) interiorHi = interiorLo;
    auto single = [&](int ox) {
        const int ixBase = ox * r.strideX - padLeft;
        const int kx0 = ixBase < 0 ? -ixBase : 0;
        int kx1 = ixBase + r.kernelW > a.in.w ? a.in.w - ixBase : r.kernelW;
        if (kx1 < kx0) kx1 = kx0;
        depthwiseTile<V, NV, 1>(pixelIn(ox, kx0), 0, c, ky0, ky1, kx0, kx1, rowStep, W, r.kernelW, bias, pixelOut(ox),
                                lastLanes, a);
    };
    int ox = 0;
    for (; ox < interiorLo; ++ox) single(ox);
    if (r.strideX == 1 && (r.kernelW == 3 || r.kernelW == 5)) {
        const float* xRow = a.x + static_cast<size_t>(iyBase + ky0) * rowStep;
        float* yRow = a.y + static_cast<size_t>(outRow) * a.out.w * c;
        ox = r.kernelW == 3
                 ? depthwiseSlideRun<V, NV, 3>(a, xRow, yRow, ox, interiorHi, c0, lastLanes, ky0, ky1, padLeft)
                 : depthwiseSlideRun<V, NV, 5>(a, xRow, yRow, ox, interiorHi, c0, lastLanes, ky0, ky1, padLeft);
    }
    for (; ox + NP <= interiorHi; ox += NP)
        depthwiseTile<V, NV, NP>(pixelIn(ox, 0), static_cast<size_t>(r.strideX) * c, c, ky0, ky1, 0, r.kernelW, rowStep,
                                 W, r.kernelW, bias, pixelOut(ox), lastLanes, a);
    for (; ox < a.out.w; ++ox) single(ox);
}

// Output rows [oy0, oy1) of depthwise convolution `a`, row oy0 at a.y.
template <class V>
void depthwiseRows(const OpArgs& a, int oy0, int oy1, int padTop, int padLeft) {
    for (int oy = oy0; oy < oy1; ++oy) {
        forChannelBlocks<V>(a.out.c, [&](int nv, int lastLanes, int c0) {
            switch (nv) {
            case 1: depthwiseRow<V, 1>(a, c0, lastLanes, oy, oy - oy0, padTop, padLeft); break;
            case 2: depthwiseRow<V, 2>(a, c0, lastLanes, oy, oy - oy0, padTop, padLeft); break;
            case 3: depthwiseRow<V, 3>(a, c0, lastLanes, oy, oy - oy0, padTop, padLeft); break;
            default: depthwiseRow<V, 4>(a, c0, lastLanes, oy, oy - oy0, padTop, padLeft); break;
            }
        });
    }
}

template <class V>
void depthwiseConv2dVec(const OpArgs& a) {
    const int padTop = convPadTop(a);
    const int padLeft = convPadLeft(a);
    if (a.pointwise == nullptr || a.band == nullptr || a.bandRows < 1) {
        depthwiseRows<V>(a, 0, a.out.h, padTop, padLeft);
        return;
    }
    // With the pointwise convolution that follows: each band of depthwise
    // rows goes straight on through it.
    OpArgs toBand = a;
    toBand.y = a.band;
    for (int oy0 = 0; oy0 < a.out.h; oy0 += a.bandRows) {
        const int rows = a.out.h - oy0 < a.bandRows ? a.out.h - oy0 : a.bandRows;
        depthwiseRows<V>(toBand, oy0, oy0 + rows, padTop, padLeft);
        conv2dVec<V>(pointwiseRows(*a.pointwise, oy0, rows, a.band));
    }
}

}  // namespace
}  // namespace fx::nn
