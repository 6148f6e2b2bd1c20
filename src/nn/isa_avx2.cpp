// The avx2 kernels: this file alone is compiled with -mavx2. It defines one
// symbol, the constant array kAvx2Kernels (initialised at compile time, so no
// code of this file runs at load time); its kernels run only through the
// table that isa.cpp builds once the CPU has been found to offer avx2.
#include "nn/kernels.h"

#if defined(__AVX2__)
#include "nn/vector_kernels.h"
#endif

namespace fx::nn {

#if defined(__AVX2__)
constinit const VectorKernels kAvx2Kernels = vectorKernels<VecAvx2>();
#else
constinit const VectorKernels kAvx2Kernels = {};
#endif

}  // namespace fx::nn
