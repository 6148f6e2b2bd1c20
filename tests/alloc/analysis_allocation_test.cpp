// The analysis worker must not allocate in steady state: its buffers keep
// their capacity from frame to frame, the networks' arrays come from their
// first load, and the frame and mask buffers are exchanged with the analyser.
// This executable counts every call of the global allocation functions
// (test_allocator.cpp).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "image_io.h"
#include "subject/frame_analysis.h"
#include "support/analysis_readback.h"
#include "test_allocator.h"

namespace {

constexpr int kW = fx::FrameAnalysis::kWidth;

TEST(SubjectAnalysisAllocation, SteadyStateFramesAllocateNothing) {
    fxhost::Image img;
    std::string error;
    ASSERT_TRUE(fxhost::loadImage(std::string(PINPRINT_MEDIA_DIR) + "/astronaut.png", img, error)) << error;
    const std::array<float, 4> roi = {0.3f, 0.45f, 0.4f, 0.45f};  // around the face
    const std::vector<uint8_t> wide = testenv::analysisReadBack(img, kW, fx::FrameAnalysis::kWideHeight, &roi);
    const std::vector<uint8_t> square = testenv::analysisReadBack(img, kW, fx::FrameAnalysis::kSquareHeight, &roi);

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

    const long before = testalloc::totalAllocations();
    for (int i = 0; i < 4; ++i) {
        frame(wide, fx::FrameAnalysis::kWideHeight);
        frame(square, fx::FrameAnalysis::kSquareHeight);
    }
    EXPECT_EQ(testalloc::totalAllocations() - before, 0) << "allocations over 8 steady-state frames";
}

}  // namespace
