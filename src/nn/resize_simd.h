// Resize, vector path over contiguous channels. Nearest neighbour is a block
// copy, with the fused Add (if any) applied to each copied vector.
#pragma once

#include <cstring>

#include "nn/resize_coords.h"
#include "nn/simd_vec.h"

namespace fx::nn {
namespace {

// Output columns whose bilinear taps are kept on the stack.
constexpr int kResizeTapCache = 1024;

// Nearest neighbour without a fused Add: pure copies. An output row with the
// same source row as the one before is a copy of that finished row; the
// others copy each pixel's channels from its source column, found once per
// call when the row fits the stack table (one division per column, not per
// pixel). One-channel maps (a head's output) copy single floats.
template <class V>
void resizeNearestCopy(const OpArgs& a) {
    constexpr int L = V::kLanes;
    const int c = a.in.c;
    const size_t rowFloats = static_cast<size_t>(a.out.w) * c;
    int cols[kResizeTapCache];
    const bool cached = a.out.w <= kResizeTapCache;
    if (cached)
        for (int ox = 0; ox < a.out.w; ++ox) cols[ox] = nearestSource(ox, a.in.w, a.out.w);
    int previous = -1;
    for (int oy = 0; oy < a.out.h; ++oy) {
        const int sy = nearestSource(oy, a.in.h, a.out.h);
        float* y = a.y + static_cast<size_t>(oy) * rowFloats;
        if (sy == previous) {
            std::memcpy(y, y - rowFloats, rowFloats * sizeof(float));
            continue;
        }
        previous = sy;
        const float* row = a.x + static_cast<size_t>(sy) * a.in.w * c;
        int ox = 0;
        if (c == 1 && a.out.w == 2 * a.in.w) {
            // Doubling a one-channel row: each source float twice, in lanes.
            for (; ox + 2 * L <= a.out.w; ox += 2 * L, y += 2 * L) {
                V lo, hi;
                V::interleave(V::load(row + ox / 2), V::load(row + ox / 2), lo, hi);
                lo.store(y);
                hi.store(y + L);
            }
        }
        for (; ox < a.out.w; ++ox, y += c) {
            const float* src = row + static_cast<size_t>(cached ? cols[ox] : nearestSource(ox, a.in.w, a.out.w)) * c;
            if (c == 1) {
                *y = *src;
                continue;
            }
            for (int ch = 0; ch < c; ch += L) {
                const int lanes = c - ch < L ? c - ch : L;
                storeN<V>(loadN<V>(src + ch, lanes), y + ch, lanes);
            }
        }
    }
}

template <class V>
void resizeVec(const OpArgs& a) {
    constexpr int L = V::kLanes;
    if (a.rec.padMode == 1) {
        if (a.y3 == nullptr) {
            resizeNearestCopy<V>(a);
            return;
        }
        // Each copied element goes on to the fused Add (see OpArgs::y3).
        const int c = a.in.c;
        const FusedOutputs fused = FusedOutputs::of(a);
        auto run = [&](auto store) {
            for (int oy = 0; oy < a.out.h; ++oy) {
                const float* row = a.x + static_cast<size_t>(nearestSource(oy, a.in.h, a.out.h)) * a.in.w * c;
                float* y = a.y + static_cast<size_t>(oy) * a.out.w * c;
                for (int ox = 0; ox < a.out.w; ++ox, y += c) {
                    const float* src = row + static_cast<size_t>(nearestSource(ox, a.in.w, a.out.w)) * c;
                    for (int ch = 0; ch < c; ch += L) {
                        const int lanes = c - ch < L ? c - ch : L;
                        store(loadN<V>(src + ch, lanes), fused, y + ch, lanes < L, lanes);
                    }
                }
            }
        };
        if (fused.sumOnly())
            run(storeSumOnly<V>);
        else
            run(storeTileOutput<V>);
        return;
    }
    const int c = a.in.c;
    const BilinearAxis rowAxis = bilinearAxis(a.in.h, a.out.h, a.rec);
    const BilinearAxis colAxis = bilinearAxis(a.in.w, a.out.w, a.rec);
    // Column taps are the same for every row: worked out once when they fit.
    BilinearTap colTaps[kResizeTapCache];
    const bool cached = a.out.w <= kResizeTapCache;
    if (cached)
        for (int ox = 0; ox < a.out.w; ++ox) colTaps[ox] = colAxis.tap(ox);
    for (int oy = 0; oy < a.out.h; ++oy) {
        const BilinearTap ty = rowAxis.tap(oy);
        const V dy = V::set1(ty.d), uy = V::set1(1.0f - ty.d);
        const float* row0 = a.x + static_cast<size_t>(ty.i0) * a.in.w * c;
        const float* row1 = a.x + static_cast<size_t>(ty.i1) * a.in.w * c;
        float* y = a.y + static_cast<size_t>(oy) * a.out.w * a.out.c;
        for (int ox = 0; ox < a.out.w; ++ox, y += a.out.c) {
            const BilinearTap tx = cached ? colTaps[ox] : colAxis.tap(ox);
            const V dx = V::set1(tx.d), ux = V::set1(1.0f - tx.d);
            const float* x00 = row0 + static_cast<size_t>(tx.i0) * c;
            const float* x01 = row0 + static_cast<size_t>(tx.i1) * c;
            const float* x10 = row1 + static_cast<size_t>(tx.i0) * c;
            const float* x11 = row1 + static_cast<size_t>(tx.i1) * c;
            for (int ch = 0; ch < c; ch += L) {
                const int lanes = c - ch < L ? c - ch : L;
                const V t0 = mul(mul(loadN<V>(x00 + ch, lanes), uy), ux);
                const V t1 = mul(mul(loadN<V>(x01 + ch, lanes), uy), dx);
                const V t2 = mul(mul(loadN<V>(x10 + ch, lanes), dy), ux);
                const V t3 = mul(mul(loadN<V>(x11 + ch, lanes), dy), dx);
                storeN<V>(add(add(add(t0, t1), t2), t3), y + ch, lanes);
            }
        }
    }
}

}  // namespace
}  // namespace fx::nn
