/*
 * Times two hardware ceilings by running synthetic loops against a steady clock: arithmetic
 * throughput at one vector width, and memory copy throughput. measureRoofline picks the arithmetic
 * loop from the requested instruction set, then runs the copy test, which is the same for every
 * width. The vector variants share one template, while the scalar variant repeats its loop on
 * plain floats. Results pass through volatile variables so the timed work has a visible use.
 */
#include "roofline.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace nnrun {
namespace {

using Clock = std::chrono::steady_clock;

// Twelve independent accumulators, each with its own multiplicand: enough
// pairs in flight to fill the multiply and add pipelines at any width. The
// empty asm makes `w` unknown on every iteration, so the products are
// recomputed and not hoisted out of the loop.
template <class V>
[[gnu::always_inline]] inline double macRate(int lanes) {
    constexpr int kAccumulators = 12;
    V acc[kAccumulators], x[kAccumulators];
    V w = V{} + 1.0000001f;
    for (int i = 0; i < kAccumulators; ++i) {
        acc[i] = V{} + static_cast<float>(i);
        x[i] = V{} + (1.0f + static_cast<float>(i) * 1e-7f);
    }
    const long iterations = 4'000'000;
    const auto t0 = Clock::now();
    for (long k = 0; k < iterations; ++k) {
#pragma GCC unroll 12
        for (int i = 0; i < kAccumulators; ++i) acc[i] = acc[i] + w * x[i];
        __asm__ volatile("" : "+x"(w));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    V sum = acc[0];
    for (int i = 1; i < kAccumulators; ++i) sum = sum + acc[i];
    // The reduction runs after the clock is read, so it adds nothing to the time, yet it ties all
    // twelve chains to a used result.
    volatile float sink = sum[0];
    (void)sink;
    // With 8 lanes this counts 4,000,000 * 12 * 8 = 384 million pairs; taking 0.01 s would give
    // 38.4 billion per second.
    return static_cast<double>(iterations) * kAccumulators * lanes / seconds;
}

typedef float Vec4 __attribute__((vector_size(16)));
double rateSse() { return macRate<Vec4>(4); }

#if defined(__x86_64__) && !defined(_WIN32)
typedef float Vec8 __attribute__((vector_size(32)));
typedef float Vec16 __attribute__((vector_size(64)));
// The template is force-inlined so its loop is compiled for this function's target. The CPU must
// support that target, as nothing here checks it.
__attribute__((target("avx2"))) double rateAvx2() { return macRate<Vec8>(8); }
__attribute__((target("avx512f"))) double rateAvx512() { return macRate<Vec16>(16); }
#else
double rateAvx2() { return 0.0; }
double rateAvx512() { return 0.0; }
#endif

double scalarRate() {
    float acc[12], x[12];
    float w = 1.0000001f;
    for (int i = 0; i < 12; ++i) {
        acc[i] = static_cast<float>(i);
        x[i] = 1.0f + static_cast<float>(i) * 1e-7f;
    }
    const long iterations = 4'000'000;
    const auto t0 = Clock::now();
    for (long k = 0; k < iterations; ++k) {
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) acc[i] = acc[i] + w * x[i];
        __asm__ volatile("" : "+x"(w));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    float sum = 0.0f;
    for (float a : acc) sum += a;
    volatile float sink = sum;
    (void)sink;
    return static_cast<double>(iterations) * 12 / seconds;
}

// Best of three copies of a 64 MB array into another.
double streamRate() {
    const size_t n = size_t{16} << 20;
    // Filling both arrays first touches their pages, keeping first-use page faults out of the
    // timed copies.
    std::vector<float> a(n, 1.0f), b(n, 0.0f);
    double best = 0.0;
    for (int round = 0; round < 3; ++round) {
        const auto t0 = Clock::now();
        std::memcpy(b.data(), a.data(), n * sizeof(float));
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        volatile float sink = b[n / 2];
        (void)sink;
        // Each byte counts twice, once read and once written: 128 MiB per round. Taking the
        // maximum discards rounds slowed by other activity.
        best = std::max(best, 2.0 * static_cast<double>(n * sizeof(float)) / seconds);
    }
    return best;
}

}  // namespace

Roofline measureRoofline(fx::nn::Isa isa) {
    Roofline r;
    // A value matching no case leaves the arithmetic rate at its 0.0 default.
    switch (isa) {
    case fx::nn::Isa::kScalar: r.macsPerSecond = scalarRate(); break;
    case fx::nn::Isa::kSse: r.macsPerSecond = rateSse(); break;
    case fx::nn::Isa::kAvx2: r.macsPerSecond = rateAvx2(); break;
    case fx::nn::Isa::kAvx512: r.macsPerSecond = rateAvx512(); break;
    }
    r.bytesPerSecond = streamRate();
    return r;
}

}  // namespace nnrun
