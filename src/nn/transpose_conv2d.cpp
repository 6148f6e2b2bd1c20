// TransposeConv2D, scalar reference. W is [Cout][kernelH][kernelW][Cin]. Every
// output starts from its bias; input pixels are visited in storage order and
// each tap adds a dot product over the input channels, summed from zero in
// channel order. No fused activation.
#include "nn/kernels.h"

namespace fx::nn::ref {

void transposeConv2d(const OpArgs& a) {
    const OpRecord& r = a.rec;
    const int cin = a.in.c, cout = a.out.c;
    const int totalTop = r.kernelH + r.strideY * (a.in.h - 1) - a.out.h;
    const int totalLeft = r.kernelW + r.strideX * (a.in.w - 1) - a.out.w;
    const int padTop = totalTop > 0 ? totalTop / 2 : 0;
    const int padLeft = totalLeft > 0 ? totalLeft / 2 : 0;
    const size_t outPixels = static_cast<size_t>(a.out.h) * a.out.w;
    for (size_t p = 0; p < outPixels; ++p)
        for (int co = 0; co < cout; ++co) a.y[p * cout + co] = a.bias[co];
    for (int iy = 0; iy < a.in.h; ++iy) {
        for (int ix = 0; ix < a.in.w; ++ix) {
            const float* x = a.x + (static_cast<size_t>(iy) * a.in.w + ix) * cin;
            for (int ky = 0; ky < r.kernelH; ++ky) {
                const int oy = iy * r.strideY - padTop + ky;
                for (int kx = 0; kx < r.kernelW; ++kx) {
                    const int ox = ix * r.strideX - padLeft + kx;
                    if (oy < 0 || oy >= a.out.h || ox < 0 || ox >= a.out.w) continue;
                    float* y = a.y + (static_cast<size_t>(oy) * a.out.w + ox) * cout;
                    for (int co = 0; co < cout; ++co) {
                        const float* w = a.weights + ((static_cast<size_t>(co) * r.kernelH + ky) * r.kernelW + kx) * cin;
                        float d = 0.0f;
                        for (int ci = 0; ci < cin; ++ci) d = d + x[ci] * w[ci];
                        y[co] = d + y[co];
                    }
                }
            }
        }
    }
}

}  // namespace fx::nn::ref
