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
    for (size_t p = 0; p < outPixels; ++p)
        for (int co = 0; co < cout; ++co) a.y[p * cout + co] = a.bias[co];

    alignas(64) float block[kTransposeConvMaxCin * L];  // [ci][lane]
    alignas(64) float dots[L];
    for (int iy = 0; iy < a.in.h; ++iy) {
        for (int ix0 = 0; ix0 < a.in.w; ix0 += L) {
            const int lanes = a.in.w - ix0 < L ? a.in.w - ix0 : L;
            const float* x = a.x + (static_cast<size_t>(iy) * a.in.w + ix0) * cin;
            for (int l = 0; l < L; ++l)
                for (int ci = 0; ci < cin; ++ci) block[ci * L + l] = l < lanes ? x[static_cast<size_t>(l) * cin + ci] : 0.0f;
            for (int ky = 0; ky < r.kernelH; ++ky) {
                const int oy = iy * r.strideY - padTop + ky;
                if (oy < 0 || oy >= a.out.h) continue;
                for (int kx = 0; kx < r.kernelW; ++kx) {
                    for (int co = 0; co < cout; ++co) {
                        const float* w = a.weights + ((static_cast<size_t>(co) * r.kernelH + ky) * r.kernelW + kx) * cin;
                        V d = V::zero();
                        for (int ci = 0; ci < cin; ++ci) d = add(d, mul(V::load(block + ci * L), V::set1(w[ci])));
                        d.store(dots);
                        for (int l = 0; l < lanes; ++l) {
                            const int ox = (ix0 + l) * r.strideX - padLeft + kx;
                            if (ox < 0 || ox >= a.out.w) continue;
                            float* y = a.y + (static_cast<size_t>(oy) * a.out.w + ox) * cout + co;
                            *y = dots[l] + *y;
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace fx::nn
