// The host's picture conversions: file layout (rows top-down, straight alpha)
// to the GL layout a plugin sees (row 0 at the bottom, premultiplied) and back.
#include "image_io.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Every (colour, alpha) pair, checked against the rounding formula in floating point.
TEST(FxhostImage, PremultiplyAndBackRoundToNearest) {
    for (int a = 0; a < 256; ++a)
        for (int c = 0; c < 256; ++c) {
            const int pre = static_cast<int>(std::floor(c * a / 255.0 + 0.5));
            ASSERT_EQ(fxhost::premultiply(static_cast<uint8_t>(c), static_cast<uint8_t>(a)), pre)
                << "c=" << c << " a=" << a;
            // Colour above alpha (a plugin may write it) is clamped to white.
            const int straight = a == 0 ? 0 : std::min(255, static_cast<int>(std::floor(c * 255.0 / a + 0.5)));
            ASSERT_EQ(fxhost::unpremultiply(static_cast<uint8_t>(c), static_cast<uint8_t>(a)), straight)
                << "c=" << c << " a=" << a;
        }
}

TEST(FxhostImage, GlLayoutStartsWithTheBottomRow) {
    // 2 x 3 picture, top row red, middle green, bottom half-transparent blue.
    fxhost::Image img;
    img.width = 2;
    img.height = 3;
    img.rgba = {255, 0, 0, 255, 255, 0, 0, 255,  //
                0, 255, 0, 255, 0, 255, 0, 255,  //
                0, 0, 200, 128, 0, 0, 200, 128};
    const std::vector<uint8_t> gl = fxhost::toGlPixels(img);
    const std::vector<uint8_t> want = {0, 0, 100, 128, 0, 0, 100, 128,  // 200 * 128 / 255 = 100.39
                                       0, 255, 0, 255, 0, 255, 0, 255,  //
                                       255, 0, 0, 255, 255, 0, 0, 255};
    EXPECT_EQ(gl, want);

    const fxhost::Image back = fxhost::fromGlPixels(gl.data(), 2, 3);
    EXPECT_EQ(back.width, 2);
    EXPECT_EQ(back.height, 3);
    // 100 * 255 / 128 = 199.2: the blue comes back as 199.
    const std::vector<uint8_t> restored = {255, 0, 0, 255, 255, 0, 0, 255,  //
                                           0, 255, 0, 255, 0, 255, 0, 255,  //
                                           0, 0, 199, 128, 0, 0, 199, 128};
    EXPECT_EQ(back.rgba, restored);
}

TEST(FxhostImage, FullyTransparentPixelsLoseTheirColour) {
    const uint8_t gl[4] = {40, 50, 60, 0};
    const fxhost::Image img = fxhost::fromGlPixels(gl, 1, 1);
    EXPECT_EQ(img.rgba, (std::vector<uint8_t>{0, 0, 0, 0}));
}

}  // namespace
