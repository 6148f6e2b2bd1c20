// Conv2D, vector paths (included by the per-instruction-set units). Lanes run
// over contiguous output channels and a tile of output pixels is kept in
// registers; every output element still starts from its bias and adds its taps
// in (ky, kx, ci) order, so all widths agree with the scalar reference.
#pragma once

#include <cstddef>
#include <type_traits>

#include "nn/simd_vec.h"

namespace fx::nn {
namespace {

// Pixels per register tile for `nv` channel vectors: as many accumulators as
// the register file holds beside the weight vectors, one broadcast and one
// product (three vectors by four pixels would spill with 16 registers).
template <class V>
constexpr int convTilePixels(int nv) {
    const int budget = V::kRegisters == 32 ? 24 : (nv == 3 ? 9 : 12);
    const int p = budget / nv;
    return p > 12 ? 12 : (p < 1 ? 1 : p);
}

// Output pixel p of a tile reads its window at x0 + p * xStep and writes at
// y0 + p * yStep (pixels along a row, or consecutive pixels of a pointwise
// map). The pixels are addressed from one base per three of them, the other
// two as base + xStep and base + 2 xStep: few address registers, so the
// accumulators and weights keep the register file.
template <class V, int NV, int NP, bool kPartial>
inline void convTileImpl(const float* x0, size_t xStep, int cin, int ky0, int ky1, int kx0, int kx1, size_t rowStep,
                         const float* W, int kernelW, int cout, const float* bias, float* y0, size_t yStep,
                         int lastLanes, const FusedOutputs& fused) {
    constexpr int L = V::kLanes;
    constexpr int kBases = (NP + 2) / 3;
    // Fully unrolled so that the accumulators live in registers.
    V acc[NP][NV];
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) {
        const V b = (kPartial && v == NV - 1) ? V::loadPart(bias + v * L, lastLanes) : V::load(bias + v * L);
#pragma GCC unroll 16
        for (int p = 0; p < NP; ++p) acc[p][v] = b;
    }
    for (int ky = ky0; ky < ky1; ++ky) {
        for (int kx = kx0; kx < kx1; ++kx) {
            const size_t xOff = static_cast<size_t>(ky - ky0) * rowStep + static_cast<size_t>(kx - kx0) * cin;
            const float* wTap = W + (static_cast<size_t>(ky) * kernelW + kx) * cin * cout;
            const float* xb[kBases];
#pragma GCC unroll 16
            for (int j = 0; j < kBases; ++j) xb[j] = x0 + xOff + 3 * static_cast<size_t>(j) * xStep;
            for (int ci = 0; ci < cin; ++ci) {
                const float* w = wTap + static_cast<size_t>(ci) * cout;
                V wv[NV];
#pragma GCC unroll 16
                for (int v = 0; v < NV; ++v)
                    wv[v] = (kPartial && v == NV - 1) ? V::loadPart(w + v * L, lastLanes) : V::load(w + v * L);
#pragma GCC unroll 16
                for (int p = 0; p < NP; ++p) {
                    const V xv = V::set1(xb[p / 3][static_cast<size_t>(p % 3) * xStep]);
#pragma GCC unroll 16
                    for (int v = 0; v < NV; ++v) acc[p][v] = add(acc[p][v], mul(wv[v], xv));
                }
#pragma GCC unroll 16
                for (int j = 0; j < kBases; ++j) ++xb[j];
            }
        }
    }
    TileOutput<V, NV, kPartial>{y0, yStep, lastLanes, fused}.store(acc);
}

// One tile: NP output pixels x NV channel vectors (the last one `lastLanes`
// wide), pixels laid out as convTileImpl describes; the taps of rows
// ky0..ky1 and columns kx0..kx1 are walked, `rowStep` floats apart in the
// input rows.
template <class V, int NV, int NP>
inline void convTile(const float* x0, size_t xStep, int cin, int ky0, int ky1, int kx0, int kx1, size_t rowStep,
                     const float* W, int kernelW, int cout, const float* bias, float* y0, size_t yStep, int lastLanes,
                     const OpArgs& a) {
    const FusedOutputs fused = FusedOutputs::of(a);
    if (lastLanes == V::kLanes)
        convTileImpl<V, NV, NP, false>(x0, xStep, cin, ky0, ky1, kx0, kx1, rowStep, W, kernelW, cout, bias, y0, yStep,
                                       lastLanes, fused);
    else
        convTileImpl<V, NV, NP, true>(x0, xStep, cin, ky0, ky1, kx0, kx1, rowStep, W, kernelW, cout, bias, y0, yStep,
                                      lastLanes, fused);
}

// Calls `tile(std::integral_constant<int, n>, first)` for tiles of pixels
// [p, end) of a convolution row (or a depthwise one): full tiles of NP, then the rest in tiles of
// 8, 4, 2 and 1 (fewer than NP), so that the leftover pixels still share
// their weight loads and overlap their sums instead of running one by one; p
// ends at `end`. (Pointwise maps keep single leftover pixels: a tail tile
// there measured no faster.)
template <int NP, class Tile>
inline void forTiles(int& p, int end, Tile&& tile) {
    for (; p + NP <= end; p += NP) tile(std::integral_constant<int, NP>{}, p);
    if constexpr (NP > 8)
        if (p + 8 <= end) tile(std::integral_constant<int, 8>{}, p), p += 8;
    if constexpr (NP > 4)
        if (p + 4 <= end) tile(std::integral_constant<int, 4>{}, p), p += 4;
    if constexpr (NP > 2)
        if (p + 2 <= end) tile(std::integral_constant<int, 2>{}, p), p += 2;
    if constexpr (NP > 1)
        if (p < end) tile(std::integral_constant<int, 1>{}, p), p += 1;
}

// Runs `fn(nv, lastLanes, co0)` over the output channels in blocks of up to
// four vectors; only the final block can be partial.
template <class V, int kMaxVectors = 4, class Fn>
inline void forChannelBlocks(int channels, Fn&& fn) {
    constexpr int L = V::kLanes;
    int c0 = 0;
    while (c0 < channels) {
        const int remaining = channels - c0;
        const int nv = remaining >= kMaxVectors * L ? kMaxVectors : (remaining + L - 1) / L;
        const int span = nv * L < remaining ? nv * L : remaining;
        fn(nv, span - (nv - 1) * L, c0);
        c0 += span;
    }
}

// Runs `fn(nv, lastLanes, co0)` over the output channels in as few blocks of
// up to kMaxVectors vectors as forChannelBlocks, but with the vectors spread
// evenly over them (4, 4, 3, 3 rather than 4, 4, 4, 2): a narrow leftover
// block would load about one broadcast per multiply-add vector; only the
// final block can be partial.
template <class V, int kMaxVectors, class Fn>
inline void forBalancedChannelBlocks(int channels, Fn&& fn) {
    constexpr int L = V::kLanes;
    const int vectors = (channels + L - 1) / L;
    const int blocks = (vectors + kMaxVectors - 1) / kMaxVectors;
    int c0 = 0;
    for (int b = 0; b < blocks; ++b) {
        const int nv = vectors / blocks + (b < vectors % blocks ? 1 : 0);
        const int span = nv * L < channels - c0 ? nv * L : channels - c0;
        fn(nv, span - (nv - 1) * L, c0);
        c0 += span;
    }
}

// Channel vectors per convolution tile: with 16 registers, four vectors
// would leave room for only two pixels' accumulators beside the weights; three
// vectors by three pixels load fewer broadcasts per multiply-add than two by
// six and still fit.
template <class V>
inline constexpr int kConvMaxVectors = V::kRegisters == 32 ? 4 : 3;

template <class V, int NV>
void convRowRun(const OpArgs& a, int co0, int lastLanes, int oy, int ox0, int ox1, int padTop, int padLeft) {
    constexpr int NP = convTilePixels<V>(NV);
    const OpRecord& r = a.rec;
    const int cin = a.in.c, cout = a.out.c;
    const int iyBase = oy * r.strideY - padTop;
    const int ky0 = iyBase < 0 ? -iyBase : 0;
    int ky1 = iyBase + r.kernelH > a.in.h ? a.in.h - iyBase : r.kernelH;
    if (ky1 < ky0) ky1 = ky0;
    const size_t rowStep = static_cast<size_t>(a.in.w) * cin;
    const float* W = a.weights + co0;
    const float* bias = a.bias + co0;
    auto pixelIn = [&](int ox, int kx0) {
        const int ix = ox * r.strideX - padLeft + kx0;
        return a.x + (static_cast<size_t>(iyBase + ky0) * a.in.w + ix) * cin;
    };
    auto pixelOut = [&](int ox) { return a.y + (static_cast<size_t>(oy) * a.out.w + ox) * cout + co0; };
    // Columns whose whole window lies inside the input go through full tiles.
    int interiorLo = padLeft > 0 ? (padLeft + r.strideX - 1) / r.strideX : 0;
    int interiorHi = (a.in.w - r.kernelW + padLeft) >= 0 ? (a.in.w - r.kernelW + padLeft) / r.strideX + 1 : 0;
    if (interiorLo < ox0) interiorLo = ox0;
    if (interiorLo > ox1) interiorLo = ox1;
    if (interiorHi > ox1) interiorHi = ox1;
    if (interiorHi < interiorLo) interiorHi = interiorLo;
    auto single = [&](int ox) {
        const int ixBase = ox * r.strideX - padLeft;
        const int kx0 = ixBase < 0 ? -ixBase : 0;
        int kx1 = ixBase + r.kernelW > a.in.w ? a.in.w - ixBase : r.kernelW;
        if (kx1 < kx0) kx1 = kx0;
        convTile<V, NV, 1>(pixelIn(ox, kx0), 0, cin, ky0, ky1, kx0, kx1, rowStep, W, r.kernelW, cout, bias,
                           pixelOut(ox), 0, lastLanes, a);
    };
    int ox = ox0;
    for (; ox < interiorLo; ++ox) single(ox);
    // Inside the input a kernel row's columns and channels are one contiguous
    // run in both the input and W, so (kx, ci) is walked as a single index:
    // same order of sums, shorter loops for few channels.
    forTiles<NP>(ox, interiorHi, [&](auto pixels, int first) {
        convTile<V, NV, decltype(pixels)::value>(pixelIn(first, 0), static_cast<size_t>(r.strideX) * cin,
                                                 r.kernelW * cin, ky0, ky1, 0, 1, rowStep, W, 1, cout, bias,
                                                 pixelOut(first), static_cast<size_t>(cout), lastLanes, a);
    });
    for (; ox < ox1; ++ox) single(ox);
}

template <class V, int NV>
void pointwiseRun(const OpArgs& a, int co0, int lastLanes) {
    constexpr int NP = convTilePixels<V>(NV);
    const int cin = a.in.c, cout = a.out.c;
    const int pixels = a.out.h * a.out.w;
    const float* W = a.weights + co0;
    const float* bias = a.bias + co0;
    int p = 0;
    auto tile = [&](auto pixelsInTile, int first) {
        convTile<V, NV, decltype(pixelsInTile)::value>(
            a.x + static_cast<size_t>(first) * cin, static_cast<size_t>(cin), cin, 0, 1, 0, 1, 0, W, 1, cout, bias,
            a.y + static_cast<size_t>(first) * cout + co0, static_cast<size_t>(cout), lastLanes, a);
    };
    for (; p + NP <= pixels; p += NP) tile(std::integral_constant<int, NP>{}, p);
    for (; p < pixels; ++p) tile(std::integral_constant<int, 1>{}, p);
}

// Input channels the lane-transposed block of pointwiseOneChannel holds.
constexpr int kPointwiseOneChannelMaxCin = 32;

// Pointwise, one output channel (a depth or mask head), Cin a multiple of the
// lane count: channels in lanes would leave all lanes but one idle, so lanes
// run over L consecutive pixels instead, their channels transposed in
// registers. Each lane starts from the bias and adds its channels in order,
// as the reference does; the remaining pixels go through the tile path.
template <class V>
void pointwiseOneChannel(const OpArgs& a) {
    constexpr int L = V::kLanes;
    const int cin = a.in.c;
    const int pixels = a.out.h * a.out.w;
    const FusedOutputs fused = FusedOutputs::of(a);
    const V bias = V::set1(a.bias[0]);
    V xt[kPointwiseOneChannelMaxCin];
    int p = 0;
    for (; p + L <= pixels; p += L) {
        const float* x = a.x + static_cast<size_t>(p) * cin;
        for (int c0 = 0; c0 < cin; c0 += L) {
            for (int l = 0; l < L; ++l) xt[c0 + l] = V::load(x + static_cast<size_t>(l) * cin + c0);
            V::transpose(xt + c0);
        }
        V acc = bias;
        for (int ci = 0; ci < cin; ++ci) acc = add(acc, mul(V::set1(a.weights[ci]), xt[ci]));
        storeTileOutput<V>(acc, fused, a.y + p, false, L);
    }
    for (; p < pixels; ++p)
        convTile<V, 1, 1>(a.x + static_cast<size_t>(p) * cin, static_cast<size_t>(cin), cin, 0, 1, 0, 1, 0, a.weights,
                          1, 1, a.bias, a.y + p, 1, 1, a);
}

template <class V>
void conv2dVec(const OpArgs& a) {
    const OpRecord& r = a.rec;
    if (r.kernelH == 1 && r.kernelW == 1 && r.strideX == 1 && r.strideY == 1) {
        if (a.out.c == 1 && a.in.c % V::kLanes == 0 && a.in.c <= kPointwiseOneChannelMaxCin) {
            pointwiseOneChannel<V>(a);
            return;
        }
        forBalancedChannelBlocks<V, kConvMaxVectors<V>>(a.out.c, [&](int nv, int lastLanes, int co0) {
            switch (nv) {
            case 1: pointwiseRun<V, 1>(a, co0, lastLanes); break;
            case 2: pointwiseRun<V, 2>(a, co0, lastLanes); break;
            case 3: pointwiseRun<V, 3>(a, co0, lastLanes); break;
            default: pointwiseRun<V, 4>(a, co0, lastLanes); break;
            }
        });
        return;
    }
    const int padTop = convPadTop(a);
    const int padLeft = convPadLeft(a);
    for (int oy = 0; oy < a.out.h; ++oy) {
        forBalancedChannelBlocks<V, kConvMaxVectors<V>>(a.out.c, [&](int nv, int lastLanes, int co0) {
            switch (nv) {
            case 1: convRowRun<V, 1>(a, co0, lastLanes, oy, 0, a.out.w, padTop, padLeft); break;
            case 2: convRowRun<V, 2>(a, co0, lastLanes, oy, 0, a.out.w, padTop, padLeft); break;
            case 3: convRowRun<V, 3>(a, co0, lastLanes, oy, 0, a.out.w, padTop, padLeft); break;
            default: convRowRun<V, 4>(a, co0, lastLanes, oy, 0, a.out.w, padTop, padLeft); break;
            }
        });
    }
}

}  // namespace
}  // namespace fx::nn
