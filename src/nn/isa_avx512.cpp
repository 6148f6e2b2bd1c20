// The avx512 kernels: this file alone is compiled with -mavx512f. It defines one
// symbol, the constant array kAvx512Kernels (initialised at compile time, so no
// code of this file runs at load time); its kernels run only through the
// table that isa.cpp builds once the CPU has been found to offer avx512.
#include "nn/kernels.h"

#if defined(__AVX512F__)
#include "nn/vector_kernels.h"
#endif

namespace fx::nn {

#if defined(__AVX512F__)
constinit const VectorKernels kAvx512Kernels = vectorKernels<VecAvx512>();
#else
constinit const VectorKernels kAvx512Kernels = {};
#endif

}  // namespace fx::nn
