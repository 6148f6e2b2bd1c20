// GlobalAvgPool, AvgPool and MaxPool, vector paths over contiguous channels;
// each lane visits its taps in the scalar reference's order.
#pragma once

#include "nn/simd_vec.h"

namespace fx::nn {
namespace {

// Takes the channels in groups of L and runs over all pixels once per group, so the sums stay in a
// vector instead of a.y. Each channel still adds its pixels in ascending p, which keeps the
// rounding of the sum the same.
template <class V>
void globalAvgPoolVec(const OpArgs& a) {
    constexpr int L = V::kLanes;
    const int c = a.in.c;
    if (c < 1) return;
    const int pixels = a.in.h * a.in.w;
    const V count = V::set1(static_cast<float>(pixels));
    for (int ch = 0; ch < c; ch += L) {
        // With L = 8, 20 channels give groups of 8, 8 and 4; the last loads and stores 4 lanes, so
        // nothing past the last channel is written.
        const int lanes = c - ch < L ? c - ch : L;
        V acc = V::zero();
        for (int p = 0; p < pixels; ++p) acc = add(acc, loadN<V>(a.x + static_cast<size_t>(p) * c + ch, lanes));
        storeN<V>(div(acc, count), a.y + ch, lanes);
    }
}

template <class V, bool kMax>
void poolVec(const OpArgs& a) {
    constexpr int L = V::kLanes;
    const OpRecord& r = a.rec;
    const int c = a.in.c;
    const bool same = r.padMode == kPadSame;
    const int padTop = same ? samePadding(r.kernelH, r.strideY, a.out.h, a.in.h) : 0;
    const int padLeft = same ? samePadding(r.kernelW, r.strideX, a.out.w, a.in.w) : 0;
    for (int oy = 0; oy < a.out.h; ++oy) {
        for (int ox = 0; ox < a.out.w; ++ox) {
            float* y = a.y + (static_cast<size_t>(oy) * a.out.w + ox) * a.out.c;
            for (int ch = 0; ch < c; ch += L) {
                const int lanes = c - ch < L ? c - ch : L;
                // Must equal kMaxPoolFloor of the scalar version, or a window with no valid tap
                // would differ between the two.
                V acc = kMax ? V::set1(-1e30f) : V::zero();
                // One count serves all lanes, since a tap's validity depends on its row and
                // column, not on the channel.
                int count = 0;
                for (int ky = 0; ky < r.kernelH; ++ky) {
                    const int iy = oy * r.strideY - padTop + ky;
                    if (iy < 0 || iy >= a.in.h) continue;
                    for (int kx = 0; kx < r.kernelW; ++kx) {
                        const int ix = ox * r.strideX - padLeft + kx;
                        if (ix < 0 || ix >= a.in.w) continue;
                        const V v = loadN<V>(a.x + (static_cast<size_t>(iy) * a.in.w + ix) * c + ch, lanes);
                        if (kMax) {
                            // The operand order matters: for a NaN in v, max returns its second
                            // operand, so acc is kept as in the scalar loop.
                            acc = max(v, acc);  // v > acc ? v : acc
                        } else {
                            acc = add(acc, v);
                            ++count;
                        }
                    }
                }
                if (!kMax) acc = div(acc, V::set1(static_cast<float>(count > 1 ? count : 1)));
                storeN<V>(activateVec(acc, r.activation), y + ch, lanes);
            }
        }
    }
}

}  // namespace
}  // namespace fx::nn
