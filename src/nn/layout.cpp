// Data-movement operators: Pad, Reshape, Concat (block copies, no arithmetic),
// and the kernel of operator codes that do nothing.
#include <cstring>

#include "nn/kernels.h"

namespace fx::nn::ref {

void noop(const OpArgs&) {}

void pad(const OpArgs& a) {
    // Fields 4, 6 and 8: rows, columns and channels before the input. The
    // output is defined as zeros with the input placed inside; it is written
    // in one pass (zeros around each copied pixel) rather than cleared first,
    // which gives the same array with half the memory traffic.
    const int rowsBefore = a.rec.strideX, colsBefore = a.rec.padMode, chansBefore = a.rec.weightOffset;
    const size_t outC = static_cast<size_t>(a.out.c), inC = static_cast<size_t>(a.in.c);
    const bool fits = rowsBefore >= 0 && colsBefore >= 0 && chansBefore >= 0 && chansBefore + a.in.c <= a.out.c &&
                      rowsBefore + a.in.h <= a.out.h && colsBefore + a.in.w <= a.out.w;
    if (!fits) {
        // Not a padding of the input (never in the embedded tables): clear and
        // copy whatever lies inside the output.
        std::memset(a.y, 0, a.ySize * sizeof(float));
        for (int iy = 0; iy < a.in.h; ++iy) {
            for (int ix = 0; ix < a.in.w; ++ix) {
                const int oy = rowsBefore + iy, ox = colsBefore + ix;
                if (oy < 0 || oy >= a.out.h || ox < 0 || ox >= a.out.w) continue;
                for (int ch = 0; ch < a.in.c; ++ch) {
                    const int oc = chansBefore + ch;
                    if (oc < 0 || oc >= a.out.c) continue;
                    a.y[(static_cast<size_t>(oy) * a.out.w + ox) * outC + oc] = a.x[(static_cast<size_t>(iy) * a.in.w + ix) * inC + ch];
                }
            }
        }
        return;
    }
    const size_t before = static_cast<size_t>(chansBefore), after = outC - before - inC;
    for (int oy = 0; oy < a.out.h; ++oy) {
        float* row = a.y + static_cast<size_t>(oy) * a.out.w * outC;
        const int iy = oy - rowsBefore;
        if (iy < 0 || iy >= a.in.h) {
            std::memset(row, 0, static_cast<size_t>(a.out.w) * outC * sizeof(float));
            continue;
        }
        for (int ox = 0; ox < a.out.w; ++ox) {
            float* dst = row + static_cast<size_t>(ox) * outC;
            const int ix = ox - colsBefore;
            if (ix < 0 || ix >= a.in.w) {
                std::memset(dst, 0, outC * sizeof(float));
                continue;
            }
            if (before > 0) std::memset(dst, 0, before * sizeof(float));
            std::memcpy(dst + before, a.x + (static_cast<size_t>(iy) * a.in.w + ix) * inC, inC * sizeof(float));
            if (after > 0) std::memset(dst + before + inC, 0, after * sizeof(float));
        }
    }
}

void reshape(const OpArgs& a) {
    const size_t n = a.xSize < a.ySize ? a.xSize : a.ySize;
    if (n > 0) std::memmove(a.y, a.x, n * sizeof(float));
}

void concat(const OpArgs& a) {
    if (a.rec.strideX == 3) {  // field 4 = 3: channel axis
        const size_t ca = a.in.c > 0 ? static_cast<size_t>(a.in.c) : 0;
        const size_t cb = a.in2.c > 0 ? static_cast<size_t>(a.in2.c) : 0;
        // A first operand without channels has no pixels to join; writing
        // nothing also avoids dividing by its zero channel count.
        if (ca == 0 || a.xSize < ca) return;
        const size_t pixels = a.xSize / ca;
        float* y = a.y;
        for (size_t p = 0; p < pixels; ++p) {
            std::memcpy(y, a.x + p * ca, ca * sizeof(float));
            y += ca;
            if (cb > 0) std::memcpy(y, a.x2 + p * cb, cb * sizeof(float));
            y += cb;
        }
        return;
    }
    if (a.xSize > 0) std::memcpy(a.y, a.x, a.xSize * sizeof(float));
    if (a.x2Size > 0) std::memcpy(a.y + a.xSize, a.x2, a.x2Size * sizeof(float));
}

}  // namespace fx::nn::ref
