// The analyser's mask keeps the frame's aspect with its longer side capped at
// kMaskMaxSide texels, whatever viewport the host sends.
#include "subject/subject.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(SubjectMaskSize, KeepsTheAspectWithinTheCap) {
    constexpr int32_t kCap = fx::Subject::kMaskMaxSide;
    const struct {
        int32_t width, height, mw, mh;
    } cases[] = {
        {1920, 1080, 1280, 720},
        {1080, 1920, 720, 1280},
        {1024, 768, 1024, 768},
        {1, 1, 1, 1},
        {3840, 1, 1280, 1},
        // Taller than kCap times the width: the width stays at 1 texel and the
        // height is capped. Textures this tall are refused by GL, and Mesa's
        // llvmpipe aborts on one of 2^25 texels instead of refusing it.
        {1, 2000, 1, kCap},
        {1, 33554432, 1, kCap},
        {9, 1057095680, 1, kCap},
        {1, INT32_MAX, 1, kCap},
    };
    for (const auto& c : cases) {
        int32_t mw = 0, mh = 0;
        fx::Subject::maskSize(c.width, c.height, mw, mh);
        EXPECT_EQ(mw, c.mw) << c.width << "x" << c.height;
        EXPECT_EQ(mh, c.mh) << c.width << "x" << c.height;
    }
}

}  // namespace
