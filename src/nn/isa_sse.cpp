// Kernels built for sse (this file alone gets the matching target flags).
#include "nn/kernels.h"

#if defined(__SSE2__)
#include "nn/vector_kernels.h"
#endif

namespace fx::nn {

bool fillSseKernels(KernelTable& table) {
#if defined(__SSE2__)
    fillVectorKernels<VecSse>(table);
    table.name = "sse";
    return true;
#else
    (void)table;
    return false;
#endif
}

}  // namespace fx::nn
