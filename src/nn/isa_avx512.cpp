// Kernels built for avx512 (this file alone gets the matching target flags).
#include "nn/kernels.h"

#if defined(__AVX512F__)
#include "nn/vector_kernels.h"
#endif

namespace fx::nn {

bool fillAvx512Kernels(KernelTable& table) {
#if defined(__AVX512F__)
    fillVectorKernels<VecAvx512>(table);
    table.name = "avx512";
    return true;
#else
    (void)table;
    return false;
#endif
}

}  // namespace fx::nn
