/*
 * Checks fx::LowBlur, mostly on a real GL context, by reading its target back as floats and
 * comparing it with values worked out on the CPU. The tests describe small source and mask
 * textures in a FrameContext and hand it to run() with a factor, a radius and an iteration count.
 * Known inputs isolate one stage at a time: the size rule, the reduction with no iterations, then
 * the kernel with no reduction. The fixture owns the blur, which has to be initialised before
 * run(), and an 8 x 8 host target.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "analysis/lowblur.h"
#include "fx/gl.h"
#include "gl_surfaces.h"
#include "plugin/log_queue.h"
#include "support/gl_test_env.h"

namespace {

// Centre weight first, then the weights one to four taps away on either side. They sum to 1 over
// all nine taps, 0.2270 + 2 x 0.3865, so a flat area keeps its value.
constexpr double kWeights[5] = {0.2270, 0.1946, 0.1216, 0.0541, 0.0162};
constexpr double kHalfTolerance = 2e-3;  // RGBA16F storage

// Nearest-filtered RGBA8 texture, so that the reduction's sub-samples inside
// one source texel all read that texel.
fx::Texture makeTexture(int w, int h, uint32_t format, const std::vector<uint8_t>& texels) {
    fx::Texture t;
    EXPECT_TRUE(t.create(w, h, format, false, false, texels.data()));
    return t;
}

std::vector<float> readRgbaFloat(uint32_t texture, int w, int h) {
    std::vector<float> v(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    fxhost::readTexture(texture, w, h, GL_RGBA, GL_FLOAT, v.data());
    return v;
}

class LowBlurGl : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_GL();
        testenv::captureLog();
        fx::flushLog();
        ASSERT_TRUE(blur.init());
        ASSERT_TRUE(host.create(8, 8, GL_RGBA8, true, false));
    }
    // gtest runs this even when SetUp failed, and the last test has already released the blur
    // itself, so these calls also meet objects that hold nothing.
    void TearDown() override {
        blur.release();
        host.release();
    }
    fx::LowBlur blur;
    fx::RenderTarget host;
};

// Each side is divided by the factor, rounded down and then raised to at least 16 on its own, so
// the aspect ratio can change: 20 x 300 by 2 gives 10, raised to 16, and 150. Factors below 1
// count as 1.
TEST(LowBlurSize, FactorAndMinimum) {
    const struct {
        int width, height, factor, w, h;
    } cases[] = {
        {1920, 1080, 8, 240, 135}, {1920, 1080, 200, 16, 16}, {100, 50, 0, 100, 50},
        {100, 50, -3, 100, 50},    {20, 300, 2, 16, 150},     {33, 17, 2, 16, 16},
    };
    for (const auto& c : cases) {
        int32_t w = 0, h = 0;
        fx::LowBlur::reducedSize(c.width, c.height, c.factor, w, h);
        EXPECT_EQ(w, c.w) << c.width << "x" << c.height << " / " << c.factor;
        EXPECT_EQ(h, c.h) << c.width << "x" << c.height << " / " << c.factor;
    }
}

TEST_F(LowBlurGl, TargetsTakeTheReducedSizeAndTheHostIsRestored) {
    fx::Texture src = makeTexture(4, 4, GL_RGBA8, std::vector<uint8_t>(64, 255));
    fx::Texture mask = makeTexture(4, 4, GL_R8, std::vector<uint8_t>(16, 255));
    fx::FrameContext ctx;
    ctx.width = 1920;
    ctx.height = 1080;
    ctx.inputTexture = src.id;
    ctx.maskTexture = mask.id;
    ctx.targetFramebuffer = host.fbo;
    // The third case repeats the first, so the targets have to shrink to the minimum and then grow
    // back.
    const struct {
        int factor, w, h;
    } cases[] = {{8, 240, 135}, {200, 16, 16}, {8, 240, 135}};
    for (const auto& c : cases) {
        const uint32_t result = blur.run(ctx, c.factor, 4.0f, 2);
        EXPECT_EQ(result, blur.targetA.color.id);
        EXPECT_EQ(blur.targetA.color.width, c.w) << c.factor;
        EXPECT_EQ(blur.targetA.color.height, c.h) << c.factor;
        EXPECT_EQ(blur.targetB.color.width, c.w) << c.factor;
        EXPECT_EQ(blur.targetA.color.internalFormat, static_cast<uint32_t>(GL_RGBA16F));
        GLint bound = 0, viewport[4] = {};
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
        glGetIntegerv(GL_VIEWPORT, viewport);
        EXPECT_EQ(static_cast<uint32_t>(bound), host.fbo);
        // The viewport has to follow the context's size; the bound host target itself is only 8 x
        // 8.
        EXPECT_EQ(viewport[2], 1920);
        EXPECT_EQ(viewport[3], 1080);
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    src.release();
    mask.release();
}

// 0 iterations: the reduced image itself. Left half of the used source fully
// transparent, right half a premultiplied colour at alpha 128; mask 153 (0.6).
// Columns beyond maxU hold opaque white that must not be read.
TEST_F(LowBlurGl, ZeroIterationsGiveTheReducedImage) {
    const int sw = 160, sh = 64, used = 128;
    const uint8_t colour[4] = {102, 51, 26, 128};
    std::vector<uint8_t> texels(static_cast<size_t>(sw) * sh * 4);
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x) {
            uint8_t* p = &texels[(static_cast<size_t>(y) * sw + static_cast<size_t>(x)) * 4];
            // Columns 0 to 63 are zero, 64 to 127 the colour and 128 to 159 white. The edge at 64
            // falls on a multiple of the factor 4, so no 4-texel block mixes the two halves.
            for (int k = 0; k < 4; ++k) p[k] = x >= used ? 255 : x >= used / 2 ? colour[k] : 0;
        }
    fx::Texture src = makeTexture(sw, sh, GL_RGBA8, texels);
    fx::Texture mask = makeTexture(8, 8, GL_R8, std::vector<uint8_t>(64, 153));
    fx::FrameContext ctx;
    ctx.width = used;
    ctx.height = sh;
    ctx.inputTexture = src.id;
    ctx.maskTexture = mask.id;
    ctx.maxUV[0] = static_cast<float>(used) / sw;
    ctx.targetFramebuffer = host.fbo;
    const uint32_t result = blur.run(ctx, 4, 8.0f, 0);
    const int w = 32, h = 16;
    ASSERT_EQ(blur.targetA.color.width, w);
    const auto v = readRgbaFloat(result, w, h);
    const double a = colour[3] / 255.0;
    // Dividing by alpha undoes the premultiplication: the weighted sum is about 60.04, over 255
    // that is 0.235, and over 0.502 it gives a luma of about 0.469.
    const double luma = (0.2126 * colour[0] + 0.7152 * colour[1] + 0.0722 * colour[2]) / 255.0 / a;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float* p = &v[(static_cast<size_t>(y) * w + static_cast<size_t>(x)) * 4];
            const bool clear = x < w / 2;
            // Red carries the luma, green the mask, blue the alpha, and the fourth channel is a
            // constant 1. Where alpha is 0 the luma has to be 0, not the result of a division by
            // zero.
            ASSERT_NEAR(p[0], clear ? 0.0 : luma, kHalfTolerance) << "x " << x << " y " << y;
            ASSERT_NEAR(p[1], 0.6, kHalfTolerance) << "x " << x << " y " << y;
            ASSERT_NEAR(p[2], clear ? 0.0 : a, kHalfTolerance) << "x " << x << " y " << y;
            ASSERT_NEAR(p[3], 1.0, kHalfTolerance) << "x " << x << " y " << y;
        }
    src.release();
    mask.release();
}

// One white texel in a black, opaque 33 x 33 frame (factor 1): one iteration
// spreads it into the outer product of the 9-tap kernel, with taps one texel
// apart at radius 4 and two texels apart at radius 8.
TEST_F(LowBlurGl, TapSpacingFollowsTheRadius) {
    // The white texel sits in the middle. At radius 8 the outermost tap is 4 x 2 = 8 texels away,
    // so the spread covers 8 to 24 and stays clear of the borders.
    const int n = 33, c = 16;
    std::vector<uint8_t> texels(static_cast<size_t>(n) * n * 4, 0);
    for (size_t i = 3; i < texels.size(); i += 4) texels[i] = 255;
    for (int k = 0; k < 3; ++k) texels[(static_cast<size_t>(c) * n + c) * 4 + static_cast<size_t>(k)] = 255;
    fx::Texture src = makeTexture(n, n, GL_RGBA8, texels);
    fx::Texture mask = makeTexture(1, 1, GL_R8, std::vector<uint8_t>(1, 0));
    fx::FrameContext ctx;
    ctx.width = n;
    ctx.height = n;
    ctx.inputTexture = src.id;
    ctx.maskTexture = mask.id;
    ctx.targetFramebuffer = host.fbo;
    for (const float radius : {4.0f, 8.0f}) {
        const int spacing = static_cast<int>(radius / 4.0f);
        // Weight at distance d, or 0 between taps and past the fourth. With spacing 2, d = -6 is
        // tap 3 and gives 0.0541, while d = 3 and d = 10 give 0.
        const auto kernel = [&](int d) {
            d = std::abs(d);
            return d % spacing == 0 && d / spacing <= 4 ? kWeights[d / spacing] : 0.0;
        };
        const auto v = readRgbaFloat(blur.run(ctx, 1, radius, 1), n, n);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const float* p = &v[(static_cast<size_t>(y) * n + static_cast<size_t>(x)) * 4];
                ASSERT_NEAR(p[0], kernel(x - c) * kernel(y - c), 1e-3) << "radius " << radius << " x " << x << " y " << y;
                ASSERT_NEAR(p[2], 1.0, kHalfTolerance) << "radius " << radius << " x " << x << " y " << y;
            }
    }
    src.release();
    mask.release();
}

TEST_F(LowBlurGl, ReleaseFreesEverythingTwice) {
    using fx::GlKind;
    blur.release();
    const GlKind kinds[] = {GlKind::Texture, GlKind::Framebuffer, GlKind::Program, GlKind::VertexArray};
    int before[4];
    // Counted after the release above, so the baseline includes the fixture's host target but
    // nothing of the blur.
    for (int k = 0; k < 4; ++k) before[k] = fx::liveGlObjects(kinds[k]);
    fx::Texture src = makeTexture(1, 1, GL_RGBA8, std::vector<uint8_t>(4, 255));
    ASSERT_TRUE(blur.init());
    fx::FrameContext ctx;
    ctx.width = 64;
    ctx.height = 64;
    ctx.inputTexture = src.id;
    ctx.maskTexture = src.id;
    ctx.targetFramebuffer = host.fbo;
    EXPECT_NE(blur.run(ctx, 2, 4.0f, 3), 0u);
    src.release();
    blur.release();
    blur.release();
    for (int k = 0; k < 4; ++k) EXPECT_EQ(fx::liveGlObjects(kinds[k]), before[k]) << k;
    EXPECT_EQ(blur.targetA.color.id, 0u);
    EXPECT_EQ(blur.downProgram.id, 0u);
}

}  // namespace
