// Data-movement operators: Pad, Reshape, Concat (block copies, no arithmetic),
// and the kernel of operator codes that do nothing.
#include <cstring>

#include "nn/kernels.h"

namespace fx::nn::ref {

void noop(const OpArgs&) {}

void pad(const OpArgs& a) {
    // Fields 4, 6 and 8: rows, columns and channels before the input.
    const int rowsBefore = a.rec.strideX, colsBefore = a.rec.padMode, chansBefore = a.rec.weightOffset;
    std::memset(a.y, 0, a.ySize * sizeof(float));
    const size_t pixelBytes = static_cast<size_t>(a.in.c) * sizeof(float);
    for (int iy = 0; iy < a.in.h; ++iy) {
        for (int ix = 0; ix < a.in.w; ++ix) {
            float* dst = a.y + (static_cast<size_t>(rowsBefore + iy) * a.out.w + (colsBefore + ix)) * a.out.c + chansBefore;
            std::memcpy(dst, a.x + (static_cast<size_t>(iy) * a.in.w + ix) * a.in.c, pixelBytes);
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
