// Conv2D, scalar reference. W is [kernelH][kernelW][Cin][Cout]; each output
// starts from its bias and adds the taps in (ky, kx, ci) order.
#include "nn/kernels.h"

namespace fx::nn::ref {

// W has the output channel innermost, so one input value is multiplied into a contiguous run of
// cout weights. Rounding depends on the order of additions, so reordering the loops could break
// agreement with the vector paths.
void conv2d(const OpArgs& a) {
    const OpRecord& r = a.rec;
    const int cin = a.in.c, cout = a.out.c;
    const float* W = a.weights;
    const float* bias = a.bias;
    // The strides must be 1 as well, since this path never computes a window position; a 1 x 1
    // kernel with stride 2 takes the general path.
    if (r.kernelH == 1 && r.kernelW == 1 && r.strideX == 1 && r.strideY == 1) {
        // Pointwise: input pixel p feeds output pixel p.
        const int pixels = a.out.h * a.out.w;
        for (int p = 0; p < pixels; ++p) {
            float* y = a.y + static_cast<size_t>(p) * cout;
            const float* x = a.x + static_cast<size_t>(p) * cin;
            // The output is written before the input is read, so the two must not overlap.
            for (int co = 0; co < cout; ++co) y[co] = bias[co];
            for (int ci = 0; ci < cin; ++ci) {
                const float v = x[ci];
                const float* w = W + static_cast<size_t>(ci) * cout;
                for (int co = 0; co < cout; ++co) y[co] = y[co] + w[co] * v;
            }
            // Activation waits for the complete sum, and writeFused follows it.
            for (int co = 0; co < cout; ++co) y[co] = activate(y[co], r.activation);
            writeFused(a, y, cout);
        }
        return;
    }
    const int padTop = convPadTop(a);
    const int padLeft = convPadLeft(a);
    for (int oy = 0; oy < a.out.h; ++oy) {
        for (int ox = 0; ox < a.out.w; ++ox) {
            float* y = a.y + (static_cast<size_t>(oy) * a.out.w + ox) * cout;
            for (int co = 0; co < cout; ++co) y[co] = bias[co];
            for (int ky = 0; ky < r.kernelH; ++ky) {
                // Taps outside the input are skipped, which equals zero padding. With padTop 1 and
                // stride 2, output row 0 starts at input row -1 and row 1 at input row 1.
                const int iy = oy * r.strideY - padTop + ky;
                if (iy < 0 || iy >= a.in.h) continue;
                for (int kx = 0; kx < r.kernelW; ++kx) {
                    const int ix = ox * r.strideX - padLeft + kx;
                    if (ix < 0 || ix >= a.in.w) continue;
                    const float* x = a.x + (static_cast<size_t>(iy) * a.in.w + ix) * cin;
                    // For a 3 x 3 kernel with cin 2 and cout 4, tap (1, 2) starts at (1 * 3 + 2) *
                    // 2 * 4 = 40.
                    const float* wTap = W + (static_cast<size_t>(ky) * r.kernelW + kx) * cin * cout;
                    for (int ci = 0; ci < cin; ++ci) {
                        const float v = x[ci];
                        const float* w = wTap + static_cast<size_t>(ci) * cout;
                        for (int co = 0; co < cout; ++co) y[co] = y[co] + w[co] * v;
                    }
                }
            }
            for (int co = 0; co < cout; ++co) y[co] = activate(y[co], r.activation);
            writeFused(a, y, cout);
        }
    }
}

}  // namespace fx::nn::ref
