// The look's pixels against an independent evaluation of its formula in
// double precision, on flat inputs where every cell samples the same colour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "fx/gl.h"
#include "plugin/fx_plugin.h"
#include "support/gl_frames.h"
#include "support/gl_test_env.h"

namespace {

using testenv::Rgba;

struct Look {
    float spacing = 0.33f, dotMax = 0.70f, contrast = 0.55f;
    int shape = 0, ink = 0, paper = 0;
    float backgroundDots = 0.f;
    bool brightBig = true;
    float scanlines = 0.6f;
    float mix = 1.f;
    int person = 3;  // Whole Frame: no mask
};

struct Vec4 {
    double r, g, b, a;
};

double smoothstep(double e0, double e1, double x) {
    const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}
double mixd(double a, double b, double t) { return a + (b - a) * t; }

// Expected premultiplied output at pixel (x, y), y counted from the bottom.
// `pm` is the person mask value, used only when the mask separates a person.
Vec4 expectedPixel(const Look& k, int x, int y, int W, int H, Vec4 src, bool separated, double pm,
                   const double personLuma[3]) {
    const double pxx = x + 0.5, pxy = y + 0.5;
    const double uvy = pxy / H;
    const double u = std::min(W, H) / 1080.0;
    const double a = src.a;
    const double s = k.spacing;
    const double sp = mixd(6, 60, s * s) * u;
    const double tpx = pxx, tpy = H - pxy;
    const double ccx = (std::floor(tpx / sp) + 0.5) * sp, ccy = (std::floor(tpy / sp) + 0.5) * sp;
    const double r = a > 0.0001 ? src.r / a : 0, g = a > 0.0001 ? src.g / a : 0, b = a > 0.0001 ? src.b / a : 0;
    const double l = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const double lo = separated ? personLuma[0] : 0.05, hi = separated ? personLuma[2] : 0.95;
    double d = 1 - std::clamp((l - lo) / std::max(hi - lo, 0.08), 0.0, 1.0);
    if (k.brightBig) d = 1 - d;
    d = std::clamp((d - 0.5) * mixd(0.7, 2.2, k.contrast) + 0.5, 0.0, 1.0);
    const double inside = (separated ? pm : 1.0) >= 0.5 ? 1 : 0;
    const double amt = mixd(k.backgroundDots, 1, inside);
    double rad = mixd(0.12, 0.5 * mixd(0.6, 1.15, k.dotMax), d) * sp * amt;
    if (inside < 0.5 && k.backgroundDots < 0.01) rad = 0;
    const double qx = tpx - ccx, qy = tpy - ccy;
    double dist = std::hypot(qx, qy);
    if (k.shape == 1) dist = std::max(std::fabs(qx), std::fabs(qy));
    if (k.shape == 2) dist = (std::fabs(qx) + std::fabs(qy)) * 0.75;
    const double dotv = rad <= 0 ? 0 : 1 - smoothstep(rad - 0.8, rad + 0.8, dist);
    const double inks[5][3] = {{0.090, 0.027, 0.086}, {0.85, 0.05, 0.08}, {0.08, 0.20, 0.85},
                               {0.95, 0.95, 0.95}, {1.0, 0.62, 0.10}};
    const double* ink = inks[k.ink];
    double paper[3] = {0.015, 0.015, 0.015};
    if (k.paper != 1) {
        const double shade = 0.035 * smoothstep(0.2, 1.0, std::fabs(uvy - 0.5) * 2);
        paper[0] = 0.905 - shade;
        paper[1] = 0.900 - shade;
        paper[2] = 0.895 - shade;
    }
    const double period = std::max(2.0, H / 640.0);
    const double scan = 1 - k.scanlines * 0.22 * (0.5 + 0.5 * std::cos(6.2831853 * pxx / period));
    Vec4 o{};
    if (k.shape == 3) {
        const double glow = std::exp(-dist * dist / (sp * sp * 0.08)) * d * amt;
        const double base = (1 - smoothstep(0.30 * sp, 0.34 * sp, dist)) * 0.08;
        const double pf = k.paper == 1 ? 1 : 0.2;
        double c[3];
        for (int i = 0; i < 3; ++i) c[i] = std::clamp(paper[i] * pf + ink[i] * (1.2 * glow + base), 0.0, 1.0) * scan * a;
        o = {c[0], c[1], c[2], a};
    } else if (k.paper == 2) {
        o = {ink[0] * dotv * a, ink[1] * dotv * a, ink[2] * dotv * a, dotv * a};
    } else {
        double c[3];
        for (int i = 0; i < 3; ++i) c[i] = mixd(paper[i], ink[i], dotv) * scan * a;
        o = {c[0], c[1], c[2], a};
    }
    const double m = std::clamp(static_cast<double>(k.mix), 0.0, 1.0);
    auto blend = [&](double sv, double ov) { return mixd(sv, std::clamp(ov, 0.0, 1.0), m); };
    return {blend(src.r, o.r), blend(src.g, o.g), blend(src.b, o.b), blend(src.a, o.a)};
}

class PinprintLook : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_GL(); }

    // Renders one frame of a flat premultiplied colour and compares every
    // pixel with the reference; a handful of pixels whose cell index flips
    // between float and double at a cell boundary are tolerated.
    void check(const Look& k, Rgba colour, int W, int H, bool separated = false, double pm = 1.0) {
        FxPlugin plugin;
        const float values[] = {k.spacing, k.dotMax, k.contrast, float(k.shape), float(k.ink), float(k.paper),
                                k.backgroundDots, k.brightBig ? 1.f : 0.f, k.scanlines, k.mix, float(k.person)};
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
};

TEST_F(PinprintLook, ShapesInksAndPapersMatchTheFormula) {
    const struct {
        const char* what;
        Look look;
        Rgba colour;
    } cases[] = {
        {"round black on paper", {.spacing = 0.8f}, {128, 128, 128, 255}},
        {"square red on black, dark = big", {.spacing = 0.8f, .shape = 1, .ink = 1, .paper = 1, .brightBig = false},
         {200, 90, 40, 255}},
        {"diamond blue on transparent, half alpha", {.spacing = 0.9f, .shape = 2, .ink = 2, .paper = 2},
         {60, 60, 60, 128}},
        {"LED amber on black", {.spacing = 0.8f, .shape = 3, .ink = 4, .paper = 1}, {230, 230, 230, 255}},
        {"LED white on transparent shows paper at 0.2", {.spacing = 0.8f, .shape = 3, .ink = 3, .paper = 2},
         {100, 150, 200, 255}},
        {"mix half, no scanlines", {.spacing = 0.6f, .scanlines = 0.f, .mix = 0.5f}, {30, 200, 90, 255}},
        {"full scanlines, big dots", {.spacing = 0.7f, .dotMax = 1.f, .contrast = 1.f, .scanlines = 1.f},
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

TEST_F(PinprintLook, SizesScaleWithTheShorterSide) {
    // Portrait uses the same sizes as landscape; a 4x frame has 4x larger cells.
    check({.spacing = 0.5f, .person = 3}, {120, 140, 160, 255}, 135, 240);
    check({.spacing = 0.5f, .person = 3}, {120, 140, 160, 255}, 480, 270);
}

TEST_F(PinprintLook, BeforeTheFirstAnalysisNobodyIsInside) {
    // "AI Person" before any result: the mask is 0 everywhere, tones level to
    // the default person range; background cells show paper or reduced dots.
    check({.spacing = 0.8f, .person = 1}, {128, 128, 128, 255}, 240, 135, true, 0.0);
    check({.spacing = 0.8f, .backgroundDots = 0.5f, .person = 1}, {128, 128, 128, 255}, 240, 135, true, 0.0);
}

}  // namespace
