// Resize, scalar reference: nearest neighbour (block copies) or bilinear.
#include <cstring>

#include "nn/kernels.h"
#include "nn/resize_coords.h"

namespace fx::nn::ref {

void resize(const OpArgs& a) {
    const int c = a.in.c;
    const size_t pixelBytes = static_cast<size_t>(c) * sizeof(float);
    if (a.rec.padMode == 1) {  // field 6 = 1: nearest neighbour
        for (int oy = 0; oy < a.out.h; ++oy) {
            // From 2 rows to 4, output rows 0 to 3 read source rows 0, 0, 1 and 1.
            const int sy = nearestSource(oy, a.in.h, a.out.h);
            for (int ox = 0; ox < a.out.w; ++ox) {
                const int sx = nearestSource(ox, a.in.w, a.out.w);
                float* y = a.y + (static_cast<size_t>(oy) * a.out.w + ox) * a.out.c;
                std::memcpy(y, a.x + (static_cast<size_t>(sy) * a.in.w + sx) * c, pixelBytes);
                // Has to follow the copy, because y holds this pixel's values only from here on.
                if (a.y3 != nullptr) writeFused(a, y, c);
            }
        }
        return;
    }
    // With neither coordinate flag set, 4 rows to 8 give scale 0.5: output row 3 maps to 1.5, so
    // it blends rows 1 and 2 with d = 0.5.
    const BilinearAxis rowAxis = bilinearAxis(a.in.h, a.out.h, a.rec);
    const BilinearAxis colAxis = bilinearAxis(a.in.w, a.out.w, a.rec);
    for (int oy = 0; oy < a.out.h; ++oy) {
        const BilinearTap ty = rowAxis.tap(oy);
        for (int ox = 0; ox < a.out.w; ++ox) {
            const BilinearTap tx = colAxis.tap(ox);
            // At the edges the clamped taps can name the same pixel twice; the four pointers then
            // coincide but stay inside the input.
            const float* x00 = a.x + (static_cast<size_t>(ty.i0) * a.in.w + tx.i0) * c;
            const float* x01 = a.x + (static_cast<size_t>(ty.i0) * a.in.w + tx.i1) * c;
            const float* x10 = a.x + (static_cast<size_t>(ty.i1) * a.in.w + tx.i0) * c;
            const float* x11 = a.x + (static_cast<size_t>(ty.i1) * a.in.w + tx.i1) * c;
            float* y = a.y + (static_cast<size_t>(oy) * a.out.w + ox) * a.out.c;
            const float uy = 1.0f - ty.d, ux = 1.0f - tx.d;
            for (int ch = 0; ch < c; ++ch) {
                // Each product left to right, the four terms added left to right.
                const float t0 = x00[ch] * uy * ux;
                // For ty.d = 0.5 and tx.d = 0.25 the four weights are 0.375, 0.125, 0.375 and
                // 0.125, which add to 1. The vector path multiplies and adds in this same order,
                // so a regrouping here could make the two round differently.
                const float t1 = x01[ch] * uy * tx.d;
                const float t2 = x10[ch] * ty.d * ux;
                const float t3 = x11[ch] * ty.d * tx.d;
                y[ch] = t0 + t1 + t2 + t3;
            }
        }
    }
}

}  // namespace fx::nn::ref
