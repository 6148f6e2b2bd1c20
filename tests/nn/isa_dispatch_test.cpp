// The kernel tables that isa.cpp assembles from the per-width units' constant
// arrays: each width the CPU offers replaces exactly the arithmetic kernels
// and keeps the scalar data movement; a width the CPU lacks has no table.
// (That nothing of a per-width unit runs before the CPU check is checked on
// the object files by scripts/check-isa-units.sh and on emulated CPUs by
// scripts/test-cpus.sh.)
#include <gtest/gtest.h>

#include <cstring>

#include "nn/kernels.h"

using fx::nn::Isa;

namespace {

const Isa kAll[] = {Isa::kScalar, Isa::kSse, Isa::kAvx2, Isa::kAvx512};

bool isArithmetic(int op) {
    switch (op) {
    case fx::kOpConv2D:
    case fx::kOpDepthwiseConv2D:
    case fx::kOpHardSwish:
    case fx::kOpRelu:
    case fx::kOpRelu6:
    case fx::kOpSigmoid:
    case fx::kOpAdd:
    case fx::kOpMul:
    case fx::kOpGlobalAvgPool:
    case fx::kOpAvgPool:
    case fx::kOpMaxPool:
    case fx::kOpResize:
    case fx::kOpTransposeConv2D: return true;
    default: return false;
    }
}

TEST(IsaDispatch, EachOfferedWidthReplacesTheArithmeticKernels) {
    const fx::nn::KernelTable* scalar = fx::nn::kernelsFor(Isa::kScalar);
    ASSERT_NE(scalar, nullptr);
    EXPECT_STREQ(scalar->name, "scalar");
    for (Isa isa : kAll) {
        const fx::nn::KernelTable* t = fx::nn::kernelsFor(isa);
        EXPECT_EQ(t != nullptr, fx::nn::isaSupported(isa)) << fx::nn::isaName(isa);
        if (t == nullptr || isa == Isa::kScalar) continue;
        EXPECT_STREQ(t->name, fx::nn::isaName(isa));
        for (int op = 0; op < fx::nn::kKernelSlots; ++op) {
            ASSERT_NE(t->op[op], nullptr) << fx::nn::isaName(isa) << " op " << op;
            if (isArithmetic(op))
                EXPECT_NE(t->op[op], scalar->op[op]) << fx::nn::isaName(isa) << " op " << op;
            else
                EXPECT_EQ(t->op[op], scalar->op[op]) << fx::nn::isaName(isa) << " op " << op;
        }
    }
}

TEST(IsaDispatch, TheDefaultIsTheWidestOfferedWidth) {
    Isa widest = Isa::kScalar;
    for (Isa isa : kAll)
        if (fx::nn::isaSupported(isa)) widest = isa;
    EXPECT_EQ(fx::nn::bestIsa(), widest);
#if defined(__x86_64__) || defined(_M_X64)
    // SSE2 is part of x86-64: every such CPU offers it.
    EXPECT_TRUE(fx::nn::isaSupported(Isa::kSse));
#endif
}

TEST(IsaDispatch, AWidthTheCpuLacksCannotBeForced) {
    const Isa before = fx::nn::activeIsa();
    for (Isa isa : kAll) {
        if (fx::nn::isaSupported(isa)) continue;
        EXPECT_FALSE(fx::nn::forceIsa(isa)) << fx::nn::isaName(isa);
        EXPECT_EQ(fx::nn::activeIsa(), before);
    }
}

}  // namespace
