// The sse kernels: this file alone is compiled with -msse2. It defines one
// symbol, the constant array kSseKernels (initialised at compile time, so no
// code of this file runs at load time); its kernels run only through the
// table that isa.cpp builds once the CPU has been found to offer sse.
#include "nn/kernels.h"

#if defined(__SSE2__)
#include "nn/vector_kernels.h"
#endif

namespace fx::nn {

#if defined(__SSE2__)
constinit const VectorKernels kSseKernels = vectorKernels<VecSse>();
#else
constinit const VectorKernels kSseKernels = {};
#endif

}  // namespace fx::nn
