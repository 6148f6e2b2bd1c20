// The one place that picks the kernel table: at first use, from what this CPU
// offers; tests and tools may switch it with forceIsa to compare widths.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "nn/kernels.h"

namespace fx::nn {

namespace {

constexpr int kIsaCount = 4;

KernelTable makeScalarTable() {
    KernelTable t;
    t.name = "scalar";
    for (KernelFn& fn : t.op) fn = &ref::noop;
    t.op[kOpConv2D] = &ref::conv2d;
    t.op[kOpDepthwiseConv2D] = &ref::depthwiseConv2d;
    t.op[kOpHardSwish] = &ref::hardSwish;
    t.op[kOpRelu] = &ref::relu;
    t.op[kOpRelu6] = &ref::relu6;
    t.op[kOpSigmoid] = &ref::sigmoid;
    t.op[kOpAdd] = &ref::add;
    t.op[kOpMul] = &ref::mul;
    t.op[kOpGlobalAvgPool] = &ref::globalAvgPool;
    t.op[kOpAvgPool] = &ref::avgPool;
    t.op[kOpMaxPool] = &ref::maxPool;
    t.op[kOpResize] = &ref::resize;
    t.op[kOpPad] = &ref::pad;
    t.op[kOpReshape] = &ref::reshape;
    t.op[kOpConcat] = &ref::concat;
    t.op[kOpTransposeConv2D] = &ref::transposeConv2d;
    return t;
}

// Whether this CPU, and the operating system, can run code built with the
// flags of `isa`'s unit. GCC's libgcc answers "avx2" and "avx512f" only when
// XGETBV shows that the system saves the YMM (and, for avx512f, the opmask and
// ZMM) register state, not from the CPUID bits alone. -mavx512f implies AVX2,
// so that unit needs both.
bool cpuOffers(Isa isa) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();  // idempotent; the answer must not depend on constructor order
    switch (isa) {
        case Isa::kScalar: return true;
        case Isa::kSse: return __builtin_cpu_supports("sse2");
        case Isa::kAvx2: return __builtin_cpu_supports("avx2");
        case Isa::kAvx512: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f");
    }
    return false;
#else
    return isa == Isa::kScalar;
#endif
}

// The vector kernels of each instruction set, by slot (none for scalar).
const VectorKernels* vectorKernelsOf(Isa isa) {
    switch (isa) {
    case Isa::kScalar: return nullptr;
    case Isa::kSse: return &kSseKernels;
    case Isa::kAvx2: return &kAvx2Kernels;
    case Isa::kAvx512: return &kAvx512Kernels;
    }
    return nullptr;
}

// Puts the vector kernels over a copy of the scalar table; false when that
// instruction set is not compiled in (no vector kernel at all).
bool overlay(KernelTable& table, const VectorKernels& vec) {
    bool any = false;
    for (int i = 0; i < kKernelSlots; ++i) {
        if (vec.op[i] == nullptr) continue;
        table.op[i] = vec.op[i];
        any = true;
    }
    return any;
}

// Every table starts as the scalar one. A vector width is only looked at
// after the CPU check has passed: until then nothing of its unit is touched,
// and its kernels are reached through this table alone.
struct Tables {
    KernelTable table[kIsaCount];
    bool available[kIsaCount] = {};
    Tables() {
        for (KernelTable& t : table) t = makeScalarTable();
        available[0] = true;
        for (int i = 1; i < kIsaCount; ++i) {
            const Isa isa = static_cast<Isa>(i);
            if (!cpuOffers(isa)) continue;
            available[i] = overlay(table[i], *vectorKernelsOf(isa));
            if (available[i]) table[i].name = isaName(isa);
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

std::atomic<int>& activeSlot() {
    static std::atomic<int> slot{static_cast<int>(bestIsa())};
    return slot;
}

}  // namespace

const char* isaName(Isa isa) {
    switch (isa) {
        case Isa::kScalar: return "scalar";
        case Isa::kSse: return "sse";
        case Isa::kAvx2: return "avx2";
        case Isa::kAvx512: return "avx512";
    }
    return "?";
}

bool parseIsa(const char* text, Isa& isa) {
    for (int i = 0; i < kIsaCount; ++i) {
        if (text != nullptr && std::strcmp(text, isaName(static_cast<Isa>(i))) == 0) {
            isa = static_cast<Isa>(i);
            return true;
        }
    }
    return false;
}

bool isaSupported(Isa isa) {
    const int i = static_cast<int>(isa);
    return i >= 0 && i < kIsaCount && tables().available[i];
}

Isa bestIsa() {
    for (int i = kIsaCount - 1; i > 0; --i)
        if (tables().available[i]) return static_cast<Isa>(i);
    return Isa::kScalar;
}

const KernelTable* kernelsFor(Isa isa) {
    return isaSupported(isa) ? &tables().table[static_cast<int>(isa)] : nullptr;
}

const KernelTable& activeKernels() { return tables().table[activeSlot().load(std::memory_order_relaxed)]; }

Isa activeIsa() { return static_cast<Isa>(activeSlot().load(std::memory_order_relaxed)); }

bool forceIsa(Isa isa) {
    if (!isaSupported(isa)) return false;
    activeSlot().store(static_cast<int>(isa), std::memory_order_relaxed);
    return true;
}

}  // namespace fx::nn
