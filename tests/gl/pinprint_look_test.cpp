// The look's pixels against an independent evaluation of its formula in
// double precision, on flat inputs where every cell samples the same colour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "fx/gl.h"
#include "plugin/fx_plugin.h"
#include "support/gl_frames.h"
#include "support/pinprint_reference.h"
#include "support/gl_test_env.h"

namespace {

using testenv::Rgba;
using namespace pinref;

class PinprintLook : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_GL(); }

    // Renders one frame of a flat premultiplied colour and compares every
    // pixel with the reference; a handful of pixels whose cell index flips
    // between float and double at a cell boundary are tolerated.
    void check(const Look& k, Rgba colour, int W, int H, bool separated = false, double pm = 1.0) {
        FxPlugin plugin;
        const float brightBig = brightBigValue >= 0.f ? brightBigValue : (k.brightBig ? 1.f : 0.f);
        const float values[] = {k.spacing,    k.dotMax,       k.contrast,       float(k.shape),
                                float(k.ink), float(k.paper), k.backgroundDots, brightBig,
                                k.scanlines,  k.mix,          float(k.person)};
        for (uint32_t i = 0; i < 11; ++i) ASSERT_EQ(plugin.SetParamValue(i, values[i]), ffgl::kSuccess);
        const ffgl::ViewportRecord vp{0, 0, uint32_t(W), uint32_t(H)};
        ASSERT_EQ(plugin.SetUpGL(&vp), ffgl::kSuccess);
        testenv::InputTexture input(W, H, testenv::solid(W, H, colour));
        testenv::HostTarget target(W, H);
        testenv::FrameRecordFor frame(input, target);
        ASSERT_EQ(plugin.DrawFrame(&frame.record), ffgl::kSuccess);
        const auto pixels = target.read();
        plugin.TearDownGL();

        const Vec4 src{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, colour.a / 255.0};
        const double personLuma[3] = {0.1, 0.45, 0.9};
        int bad = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const Vec4 e = expectedPixel(k, x, y, W, H, src, separated, pm, personLuma);
                const Rgba got = pixels[size_t(y) * size_t(W) + size_t(x)];
                const double want[4] = {e.r, e.g, e.b, e.a};
                const int have[4] = {got.r, got.g, got.b, got.a};
                for (int ch = 0; ch < 4; ++ch)
                    if (std::fabs(want[ch] * 255.0 - have[ch]) > 2.0) {
                        if (bad == 0)
                            ADD_FAILURE() << "first mismatch at (" << x << ", " << y << ") channel " << ch
                                          << ": want " << want[ch] * 255.0 << " have " << have[ch];
                        ++bad;
                        break;
                    }
            }
        EXPECT_LE(bad, W * H / 500) << bad << " of " << W * H << " pixels differ";
    }

    float brightBigValue = -1.f;  // the host's value of "Bright = Big"; negative: from the look
};

TEST_F(PinprintLook, ShapesInksAndPapersMatchTheFormula) {
    const struct {
        const char* what;
        Look look;
        Rgba colour;
    } cases[] = {
        {"round black on paper", {.spacing = 0.8f}, {128, 128, 128, 255}},
        {"square red on black, dark = big",
         {.spacing = 0.8f, .shape = 1, .ink = 1, .paper = 1, .brightBig = false},
         {200, 90, 40, 255}},
        {"diamond blue on transparent, half alpha",
         {.spacing = 0.9f, .shape = 2, .ink = 2, .paper = 2},
         {60, 60, 60, 128}},
        {"LED amber on black", {.spacing = 0.8f, .shape = 3, .ink = 4, .paper = 1}, {230, 230, 230, 255}},
        {"LED white on transparent shows paper at 0.2",
         {.spacing = 0.8f, .shape = 3, .ink = 3, .paper = 2},
         {100, 150, 200, 255}},
        {"LED amber on black, half alpha", {.spacing = 0.8f, .shape = 3, .ink = 4, .paper = 1}, {115, 115, 115, 128}},
        {"LED on a cut-out is transparent black", {.spacing = 0.8f, .shape = 3, .ink = 4, .paper = 1}, {0, 0, 0, 0}},
        {"mix half, no scanlines", {.spacing = 0.6f, .scanlines = 0.f, .mix = 0.5f}, {30, 200, 90, 255}},
        {"full scanlines, big dots",
         {.spacing = 0.7f, .dotMax = 1.f, .contrast = 1.f, .scanlines = 1.f},
         {250, 250, 250, 255}},
        {"alpha zero is transparent black", {.spacing = 0.8f}, {0, 0, 0, 0}},
        {"alpha zero on black paper", {.spacing = 0.8f, .paper = 1}, {0, 0, 0, 0}},
        {"dark cell gets the smallest dot, never none", {.spacing = 1.f, .contrast = 0.55f}, {5, 5, 5, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        check(c.look, c.colour, 240, 135);
    }
}

// "Bright = Big" is a switch: on for any host value above one half.
TEST_F(PinprintLook, BrightBigIsOnAboveOneHalf) {
    const struct {
        float value;
        bool on;
    } cases[] = {{0.f, false}, {0.49f, false}, {0.5f, false}, {0.52f, true}, {0.54f, true}, {1.f, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        brightBigValue = c.value;
        check({.spacing = 0.8f, .brightBig = c.on}, {200, 200, 200, 255}, 240, 135);
    }
}

TEST_F(PinprintLook, SizesScaleWithTheShorterSide) {
    // Portrait uses the same sizes as landscape; a 4x frame has 4x larger cells.
    check({.spacing = 0.5f, .person = 3}, {120, 140, 160, 255}, 135, 240);
    check({.spacing = 0.5f, .person = 3}, {120, 140, 160, 255}, 480, 270);
}

TEST_F(PinprintLook, ScanlinesAlternateAtHdAndUhd) {
    // 1080 lines: period 2, so neighbouring columns alternate between the
    // full factor 1 - 0.22 x amount and 1. 2160 lines: period 3.375.
    for (const int H : {1080, 2160}) {
        SCOPED_TRACE(H);
        check({.spacing = 0.f, .dotMax = 0.f, .scanlines = 1.f}, {0, 0, 0, 255}, H * 16 / 9 / 8, H);
    }
}

TEST_F(PinprintLook, BeforeTheFirstAnalysisNobodyIsInside) {
    // "AI Person" before any result: the mask is 0 everywhere, tones level to
    // the default person range; background cells show paper or reduced dots.
    check({.spacing = 0.8f, .person = 1}, {128, 128, 128, 255}, 240, 135, true, 0.0);
    check({.spacing = 0.8f, .backgroundDots = 0.5f, .person = 1}, {128, 128, 128, 255}, 240, 135, true, 0.0);
}

}  // namespace
