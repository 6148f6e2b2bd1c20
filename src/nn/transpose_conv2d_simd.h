// TransposeConv2D, vector path. Lanes run over consecutive input columns: each
// lane forms its own dot product over the input channels from zero in channel
// order, exactly as the scalar reference does per (pixel, tap, co). Used when
// no two taps reach the same output element (kernel no larger than the
// stride), so the order of the updates of the output does not matter.
#pragma once

#include "nn/simd_vec.h"

namespace fx::nn {
namespace {

// Input channels the lane-transposed block on the stack can hold.
constexpr int kTransposeConvMaxCin = 64;
// Dot products accumulated side by side (their add chains overlap).
constexpr int kTapsInFlight = 4;

// One output channel, taps tiling the output exactly two columns wide
// (kernelW = strideX = 2), Cin a multiple of the lane count: the mask head of
// the person networks. Lanes run over L consecutive input columns, whose
// channels are transposed in registers; each output row's two taps are
// interleaved back into 2L contiguous outputs. Each element is its dot product
// (from zero, in channel order) plus the bias, as in the reference.
template <class V>
void transposeConvOneChannelPairs(const OpArgs& a) {
    constexpr int L = V::kLanes;
    const OpRecord& r = a.rec;
    const int cin = a.in.c;
    const V bias = V::set1(a.bias[0]);
    const int fullEnd = a.in.w - a.in.w % L;
    V xt[kTransposeConvMaxCin];
    for (int iy = 0; iy < a.in.h; ++iy) {
        const float* xRow = a.x + static_cast<size_t>(iy) * a.in.w * cin;
        for (int ix0 = 0; ix0 < fullEnd; ix0 += L) {
            const float* x = xRow + static_cast<size_t>(ix0) * cin;
            for (int c0 = 0; c0 < cin; c0 += L) {
                for (int l = 0; l < L; ++l) xt[c0 + l] = V::load(x + static_cast<size_t>(l) * cin + c0);
                V::transpose(xt + c0);
            }
            // Two kernel rows at a time: four independent sums in flight.
            for (int ky = 0; ky < r.kernelH; ky += 2) {
                const int rows = r.kernelH - ky < 2 ? 1 : 2;
                const float* w = a.weights + static_cast<size_t>(ky) * 2 * cin;
                V d[4] = {V::zero(), V::zero(), V::zero(), V::zero()};
                for (int ci = 0; ci < cin; ++ci) {
#pragma GCC unroll 4
                    for (int t = 0; t < 4; ++t)
                        d[t] = add(d[t], mul(xt[ci], V::set1(w[(t < 2 * rows ? t : 0) * cin + ci])));
                }
                for (int row = 0; row < rows; ++row) {
                    V lo, hi;
                    V::interleave(add(d[2 * row], bias), add(d[2 * row + 1], bias), lo, hi);
                    float* y =
                        a.y + (static_cast<size_t>(iy) * r.kernelH + ky + row) * a.out.w + 2 * static_cast<size_t>(ix0);
                    lo.store(y);
                    hi.store(y + L);
                }
            }
        }
        for (int ix = fullEnd; ix < a.in.w; ++ix) {
            const float* x = xRow + static_cast<size_t>(ix) * cin;
            for (int ky = 0; ky < r.kernelH; ++ky)
                for (int kx = 0; kx < 2; ++kx) {
                    const float* w = a.weights + static_cast<size_t>(ky * 2 + kx) * cin;
                    float d = 0.0f;
                    for (int ci = 0; ci < cin; ++ci) d = d + x[ci] * w[ci];
                    a.y[(static_cast<size_t>(iy) * r.kernelH + ky) * a.out.w + 2 * static_cast<size_t>(ix) + kx] =
                        d + a.bias[0];
                }
        }
    }
}

template <class V>
void transposeConv2dVec(const OpArgs& a) {
    constexpr int L = V::kLanes;
    const OpRecord& r = a.rec;
    const int cin = a.in.c, cout = a.out.c;
    if (cin > kTransposeConvMaxCin || r.kernelH > r.strideY || r.kernelW > r.strideX || cin < 1) {
        ref::transposeConv2d(a);
        return;
    }
    const int totalTop = r.kernelH + r.strideY * (a.in.h - 1) - a.out.h;
    const int totalLeft = r.kernelW + r.strideX * (a.in.w - 1) - a.out.w;
    const int padTop = totalTop > 0 ? totalTop / 2 : 0;
    const int padLeft = totalLeft > 0 ? totalLeft / 2 : 0;
    const size_t outPixels = static_cast<size_t>(a.out.h) * a.out.w;
    // When the taps tile the output exactly (kernel = stride, no padding),
    // every element is bias + one dot product and is written once, directly.
    const bool exactTiling = r.kernelH == r.strideY && r.kernelW == r.strideX && padTop == 0 && padLeft == 0 &&
                             a.out.h == a.in.h * r.strideY && a.out.w == a.in.w * r.strideX;
    if (exactTiling && cout == 1 && r.kernelW == 2 && cin % L == 0) {
        transposeConvOneChannelPairs<V>(a);
        return;
    }
    if (exactTiling) {
        // nothing to clear
    } else if (cout == 1) {
        const V b = V::set1(a.bias[0]);
        size_t i = 0;
        for (; i + L <= outPixels; i += L) b.store(a.y + i);
        if (i < outPixels) b.storePart(a.y + i, static_cast<int>(outPixels - i));
    } else {
        for (size_t p = 0; p < outPixels; ++p)
            for (int co = 0; co < cout; co += L) {
                const int lanes = cout - co < L ? cout - co : L;
                storeN<V>(loadN<V>(a.bias + co, lanes), a.y + p * cout + co, lanes);
            }
    }

    alignas(64) float block[kTransposeConvMaxCin * L];  // [ci][lane]
    alignas(64) float dots[L];
    for (int iy = 0; iy < a.in.h; ++iy) {
        for (int ix0 = 0; ix0 < a.in.w; ix0 += L) {
            const int lanes = a.in.w - ix0 < L ? a.in.w - ix0 : L;
            const float* x = a.x + (static_cast<size_t>(iy) * a.in.w + ix0) * cin;
            for (int l = 0; l < lanes; ++l) {
                const float* px = x + static_cast<size_t>(l) * cin;
                for (int ci = 0; ci < cin; ++ci) block[ci * L + l] = px[ci];
            }
            for (int l = lanes; l < L; ++l)
                for (int ci = 0; ci < cin; ++ci) block[ci * L + l] = 0.0f;
            // Taps (ky, kx, co) four at a time: independent sums in flight.
            const int taps = r.kernelH * r.kernelW * cout;
            for (int t0 = 0; t0 < taps; t0 += kTapsInFlight) {
                const int n = taps - t0 < kTapsInFlight ? taps - t0 : kTapsInFlight;
                const float* w[kTapsInFlight];
                V d[kTapsInFlight];
                for (int j = 0; j < kTapsInFlight; ++j) {
                    const int t = t0 + (j < n ? j : 0);
                    // t = (ky * kernelW + kx) * cout + co; weights are [co][ky][kx][ci].
                    const int co = t % cout, tap = t / cout;
                    w[j] = a.weights + (static_cast<size_t>(co) * r.kernelH * r.kernelW + tap) * cin;
                    d[j] = V::zero();
                }
                for (int ci = 0; ci < cin; ++ci) {
                    const V xv = V::load(block + ci * L);
#pragma GCC unroll 4
                    for (int j = 0; j < kTapsInFlight; ++j) d[j] = add(d[j], mul(xv, V::set1(w[j][ci])));
                }
                for (int j = 0; j < n; ++j) {
                    const int t = t0 + j;
                    const int co = t % cout, tap = t / cout;
                    const int ky = tap / r.kernelW, kx = tap % r.kernelW;
                    const int oy = iy * r.strideY - padTop + ky;
                    if (oy < 0 || oy >= a.out.h) continue;
                    d[j].store(dots);
                    const int ox0 = ix0 * r.strideX - padLeft + kx;
                    for (int l = 0; l < lanes; ++l) {
                        const int ox = ox0 + l * r.strideX;
                        if (ox < 0 || ox >= a.out.w) continue;
                        float* y = a.y + (static_cast<size_t>(oy) * a.out.w + ox) * cout + co;
                        *y = dots[l] + (exactTiling ? a.bias[co] : *y);
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace fx::nn
