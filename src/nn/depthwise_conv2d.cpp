// DepthwiseConv2D, scalar reference. Channel multiplier 1; W is
// [kernelH][kernelW][C]; each output starts from its bias and adds the taps in
// (ky, kx) order.
#include "nn/kernels.h"

namespace fx::nn::ref {

void depthwiseConv2d(const OpArgs& a) {
    const OpRecord& r = a.rec;
    const int c = a.out.c;
    const int padTop = convPadTop(a);
    const int padLeft = convPadLeft(a);
    for (int oy = 0; oy < a.out.h; ++oy) {
        for (int ox = 0; ox < a.out.w; ++ox) {
            float* y = a.y + (static_cast<size_t>(oy) * a.out.w + ox) * c;
            // Sums build up in the output pixel itself, so a.y must not overlap a.x, which later
            // windows still read.
            for (int ch = 0; ch < c; ++ch) y[ch] = a.bias[ch];
            for (int ky = 0; ky < r.kernelH; ++ky) {
                const int iy = oy * r.strideY - padTop + ky;
                // Taps on padding add nothing. With kernelH 3, strideY 2, in.h 5 and out.h 3, Same
                // padding gives padTop 1, so row 0 covers iy -1, 0, 1 and skips the first.
                if (iy < 0 || iy >= a.in.h) continue;
                for (int kx = 0; kx < r.kernelW; ++kx) {
                    const int ix = ox * r.strideX - padLeft + kx;
                    if (ix < 0 || ix >= a.in.w) continue;
                    const float* x = a.x + (static_cast<size_t>(iy) * a.in.w + ix) * c;
                    const float* w = a.weights + (static_cast<size_t>(ky) * r.kernelW + kx) * c;
                    for (int ch = 0; ch < c; ++ch) y[ch] = y[ch] + x[ch] * w[ch];
                }
            }
            for (int ch = 0; ch < c; ++ch) y[ch] = activate(y[ch], r.activation);
            // Runs after activation because the fused operators read the finished values; y must
            // point into a.y, since its offset there locates the fused outputs.
            writeFused(a, y, c);
        }
    }
    if (a.pointwise != nullptr) conv2d(*a.pointwise);
}

}  // namespace fx::nn::ref
