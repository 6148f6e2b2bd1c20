// GlobalAvgPool, AvgPool and MaxPool, scalar reference.
#include "nn/kernels.h"

namespace fx::nn::ref {

// Start value of a max window; a window with no valid tap keeps it.
static constexpr float kMaxPoolFloor = -1e30f;

// Averages each channel over the whole map, using a.y itself for the running sums. a.y is cleared
// before a.x is read, so the two must not overlap.
void globalAvgPool(const OpArgs& a) {
    const int c = a.in.c;
    if (c < 1) return;
    const int pixels = a.in.h * a.in.w;
    for (int ch = 0; ch < c; ++ch) a.y[ch] = 0.0f;
    for (int p = 0; p < pixels; ++p) {
        // The channels of one pixel lie side by side: with c = 3, pixel 2 starts at float 6.
        const float* x = a.x + static_cast<size_t>(p) * c;
        for (int ch = 0; ch < c; ++ch) a.y[ch] = a.y[ch] + x[ch];
    }
    const float count = static_cast<float>(pixels);
    for (int ch = 0; ch < c; ++ch) a.y[ch] = a.y[ch] / count;
}

namespace {

template <bool kMax>
void pool(const OpArgs& a) {
    const OpRecord& r = a.rec;
    const int c = a.in.c;
    const bool same = r.padMode == kPadSame;
    const int padTop = same ? samePadding(r.kernelH, r.strideY, a.out.h, a.in.h) : 0;
    const int padLeft = same ? samePadding(r.kernelW, r.strideX, a.out.w, a.in.w) : 0;
    for (int oy = 0; oy < a.out.h; ++oy) {
        for (int ox = 0; ox < a.out.w; ++ox) {
            float* y = a.y + (static_cast<size_t>(oy) * a.out.w + ox) * a.out.c;
            for (int ch = 0; ch < c; ++ch) {
                float acc = kMax ? kMaxPoolFloor : 0.0f;
                int count = 0;
                for (int ky = 0; ky < r.kernelH; ++ky) {
                    // With padTop 1, stride 2 and a kernel of 3, output row 0 covers input rows
                    // -1, 0 and 1; row -1 is skipped, not read as zero.
                    const int iy = oy * r.strideY - padTop + ky;
                    if (iy < 0 || iy >= a.in.h) continue;
                    for (int kx = 0; kx < r.kernelW; ++kx) {
                        const int ix = ox * r.strideX - padLeft + kx;
                        if (ix < 0 || ix >= a.in.w) continue;
                        const float v = a.x[(static_cast<size_t>(iy) * a.in.w + ix) * c + ch];
                        if (kMax) {
                            // A NaN fails this comparison, so it never replaces acc.
                            if (v > acc) acc = v;
                        } else {
                            acc = acc + v;
                            ++count;
                        }
                    }
                }
                // The divisor is the number of taps inside the map: a 3x3 window at a corner with
                // padding 1 has 4 of them and divides by 4, not 9. With no valid tap the divisor
                // is 1 and the average is 0.
                if (!kMax) acc = acc / static_cast<float>(count > 1 ? count : 1);
                y[ch] = activate(acc, r.activation);
            }
        }
    }
}

}  // namespace

void avgPool(const OpArgs& a) { pool<false>(a); }
void maxPool(const OpArgs& a) { pool<true>(a); }

}  // namespace fx::nn::ref
