// Add and Mul, scalar reference. An operand whose element count differs from
// the output's is read as one value per channel, broadcast over all pixels.
#include "nn/kernels.h"

namespace fx::nn::ref {

namespace {

template <bool kMul>
void binary(const OpArgs& a) {
    const size_t n = a.ySize;
    if (n == 0) return;
    const size_t c = static_cast<size_t>(a.out.c);
    const bool xFull = a.xSize == n, bFull = a.x2Size == n;
    for (size_t i = 0; i < n; ++i) {
        const float u = a.x[xFull ? i : i % c];
        const float v = a.x2[bFull ? i : i % c];
        a.y[i] = activate(kMul ? u * v : u + v, a.rec.activation);
        if (a.y3 != nullptr) writeFused(a, a.y + i, 1);  // an Add joined to a Mul
    }
}

}  // namespace

void add(const OpArgs& a) { binary<false>(a); }
void mul(const OpArgs& a) { binary<true>(a); }

}  // namespace fx::nn::ref
