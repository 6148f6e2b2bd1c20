// The analysis worker must not allocate in steady state: its buffers keep
// their capacity from frame to frame, the networks' arrays come from their
// first load, and the frame and mask buffers are exchanged with the analyser.
// This executable counts every call of the global allocation functions.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "image_io.h"
#include "subject/frame_analysis.h"

namespace {
std::atomic<long> allocationCount{0};

void* countedAllocation(std::size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Out of line, so the compiler does not pair an inlined free with the
// operator new at a call site and warn about a mismatch that is not one.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t size) { return countedAllocation(size); }
void* operator new[](std::size_t size) { return countedAllocation(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace {

constexpr int kW = fx::FrameAnalysis::kWidth;

// The photograph as a read-back (rows bottom-up, nearest sample) followed by a
// 128 x 128 crop of its upper middle, where the face is.
std::vector<uint8_t> photoReadBack(const fxhost::Image& img, int height) {
    std::vector<uint8_t> out;
    out.reserve(size_t{kW} * height * 4 + fx::FrameAnalysis::kFaceCropBytes);
    const auto sample = [&](double u, double vDown) {
        const int x = std::min(img.width - 1, static_cast<int>(u * img.width));
        const int y = std::min(img.height - 1, static_cast<int>(vDown * img.height));
        for (int c = 0; c < 4; ++c) out.push_back(img.rgba[static_cast<size_t>((y * img.width + x) * 4 + c)]);
    };
    for (int r = height - 1; r >= 0; --r)
        for (int x = 0; x < kW; ++x) sample((x + 0.5) / kW, (r + 0.5) / height);
    for (int r = fx::kFaceCropSize - 1; r >= 0; --r)
        for (int x = 0; x < fx::kFaceCropSize; ++x)
            sample(0.3 + 0.4 * (x + 0.5) / fx::kFaceCropSize, 0.1 + 0.45 * (r + 0.5) / fx::kFaceCropSize);
    return out;
}

TEST(SubjectAnalysisAllocation, SteadyStateFramesAllocateNothing) {
    fxhost::Image img;
    std::string error;
    ASSERT_TRUE(fxhost::loadImage(std::string(PINPRINT_MEDIA_DIR) + "/astronaut.png", img, error)) << error;
    const std::vector<uint8_t> wide = photoReadBack(img, fx::FrameAnalysis::kWideHeight);
    const std::vector<uint8_t> square = photoReadBack(img, fx::FrameAnalysis::kSquareHeight);
    const std::array<float, 4> roi = {0.3f, 0.45f, 0.4f, 0.45f};

    // The analyser's side of the exchanges: the hand-off buffer the rendering
    // thread refills in place and the published mask it reads.
    std::vector<uint8_t> handoff;
    handoff.reserve(square.size());
    std::vector<uint8_t> published;

    fx::FrameAnalysis analysis;
    const auto frame = [&](const std::vector<uint8_t>& pixels, int height) {
        handoff.assign(pixels.begin(), pixels.end());
        analysis.framePixels.swap(handoff);
        const fx::SubjectResult r = analysis.analyse(kW, height, true, roi);
        published.swap(analysis.maskBytes);
        return r;
    };

    // Warm-up: both geometries and the face detector load once; the
    // exchanged buffers reach their capacity.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(frame(wide, fx::FrameAnalysis::kWideHeight).hasPerson);
        ASSERT_TRUE(frame(square, fx::FrameAnalysis::kSquareHeight).hasPerson);
    }
    ASSERT_TRUE(analysis.faceLoaded());

    const long before = allocationCount.load();
    for (int i = 0; i < 4; ++i) {
        frame(wide, fx::FrameAnalysis::kWideHeight);
        frame(square, fx::FrameAnalysis::kSquareHeight);
    }
    EXPECT_EQ(allocationCount.load() - before, 0) << "allocations over 8 steady-state frames";
}

}  // namespace
