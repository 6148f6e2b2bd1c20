// NeuralNet::run must not allocate: every array is sized by load. Global
// operator new is counted in this test executable.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "nn/neural_net.h"
#include "nn_test_support.h"

namespace {
std::atomic<long> gAllocations{0};
}  // namespace

void* operator new(std::size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n > 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
// These replacements pair malloc with free themselves; GCC cannot see that
// through the replaced operators and warns about a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

#if defined(PINPRINT_HAVE_MODELS)
TEST(NeuralNetRun, RunAllocatesNothingAtAnyWidth) {
    const fx::ModelDesc* models[] = {&fx::kFaceModel, &fx::kPersonModelWide, &fx::kPersonModelSquare};
    const fx::nn::Isa previous = fx::nn::activeIsa();
    for (const fx::ModelDesc* m : models) {
        fx::NeuralNet net;
        const long beforeLoad = gAllocations.load();
        net.load(*m);
        ASSERT_GT(gAllocations.load(), beforeLoad) << "the allocation counter is not in place";
        for (fx::nn::Isa isa : nntest::supportedIsas()) {
            fx::nn::forceIsa(isa);
            const long before = gAllocations.load();
            net.run();
            EXPECT_EQ(gAllocations.load(), before) << "model with " << m->opCount << " ops [" << fx::nn::isaName(isa) << "]";
        }
    }
    fx::nn::forceIsa(previous);
}
#endif
