// Kernels built for avx2 (this file alone gets the matching target flags).
#include "nn/kernels.h"

#if defined(__AVX2__)
#include "nn/vector_kernels.h"
#endif

namespace fx::nn {

bool fillAvx2Kernels(KernelTable& table) {
#if defined(__AVX2__)
    fillVectorKernels<VecAvx2>(table);
    table.name = "avx2";
    return true;
#else
    (void)table;
    return false;
#endif
}

}  // namespace fx::nn
