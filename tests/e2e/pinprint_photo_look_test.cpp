// The built library, loaded through its entry point by fxhost's host
// machinery, renders real photographs at several output sizes; sampled
// pixels (cell centres, cell edges and a seeded random spread) must match an
// independent evaluation of the look's formula on a CPU emulation of the
// texture sampling.
#include <GL/glew.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "image_io.h"
#include "plugin_host.h"
#include "support/gl_test_env.h"
#include "support/pinprint_reference.h"
#include "support/prerequisites.h"

namespace {

using pinref::Look;
using pinref::Vec4;

// Premultiplied texture as the host uploaded it (row 0 at the bottom),
// sampled bilinearly with clamp-to-edge the way GL does.
struct CpuTexture {
    int w = 0, h = 0;
    // Four bytes per texel, rows packed without padding, so the size must be w * h * 4.
    std::vector<uint8_t> texels;
    // Clamping the indices gives clamp-to-edge. It needs w and h of at least 1, since std::clamp
    // is undefined when the upper bound is below the lower.
    Vec4 texel(int x, int y) const {
        x = std::clamp(x, 0, w - 1);
        y = std::clamp(y, 0, h - 1);
        const uint8_t* p = &texels[(size_t(y) * size_t(w) + size_t(x)) * 4];
        return {p[0] / 255.0, p[1] / 255.0, p[2] / 255.0, p[3] / 255.0};
    }
    // Texel centres lie at half-integers, hence the - 0.5: with w = 4 and u = 0.5, sx is 1.5, so
    // texels 1 and 2 weigh half each.
    Vec4 sample(double u, double v) const {
        const double sx = std::clamp(u, 0.0, 1.0) * w - 0.5, sy = std::clamp(v, 0.0, 1.0) * h - 0.5;
        // floor, not truncation: u = 0 gives sx = -0.5, x0 = -1 and fx = 0.5, and both neighbours
        // clamp to column 0. Truncating would make fx negative and extrapolate past the edge.
        const int x0 = int(std::floor(sx)), y0 = int(std::floor(sy));
        const double fx = sx - x0, fy = sy - y0;
        const Vec4 a = texel(x0, y0), b = texel(x0 + 1, y0), c = texel(x0, y0 + 1), d = texel(x0 + 1, y0 + 1);
        auto lerp2 = [&](double pa, double pb, double pc, double pd) {
            return (pa * (1 - fx) + pb * fx) * (1 - fy) + (pc * (1 - fx) + pd * fx) * fy;
        };
        return {lerp2(a.r, b.r, c.r, d.r), lerp2(a.g, b.g, c.g, d.g), lerp2(a.b, b.b, c.b, d.b),
                lerp2(a.a, b.a, c.a, d.a)};
    }
};

class PhotoLook : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_GL(); }

    // Renders the photo through the plugin, then recomputes chosen pixels with pinref and compares
    // them. It returns void because the ASSERT macros return from it on failure.
    void check(const char* file, int W, int H, const Look& k) {
        const std::string path = testenv::mediaPath(file);
        if (path.empty())
            SKIP_OR_FAIL_IN_CI() << file << " not in " << PINPRINT_MEDIA_DIR << " (run scripts/fetch-media.sh)";
        fxhost::Image photo;
        std::string why;
        ASSERT_TRUE(fxhost::loadImage(path, photo, why)) << why;
        fxhost::PluginHost host;
        ASSERT_TRUE(host.load(PINPRINT_PLUGIN_PATH)) << host.error();
        ASSERT_TRUE(host.createInstance(W, H)) << host.error();
        // The position in this array is the plugin's parameter index, so the order must follow the
        // plugin's list: mix is 9 and person is 10.
        const float values[] = {k.spacing, k.dotMax, k.contrast, float(k.shape), float(k.ink), float(k.paper),
                                k.backgroundDots, k.brightBig ? 1.f : 0.f, k.scanlines, k.mix, float(k.person)};
        for (uint32_t i = 0; i < 11; ++i) ASSERT_TRUE(host.setParam(i, values[i])) << host.error();
        fxhost::Image out;
        ASSERT_TRUE(host.renderImage(photo, W, H, 1, out)) << host.error();
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "GL error left after a frame";
        host.destroyInstance();
        host.unload();

        CpuTexture tex{photo.width, photo.height, fxhost::toGlPixels(photo)};
        const double personLuma[3] = {0.1, 0.45, 0.9};
        // Person option 3 is "Whole Frame", the one choice without separation.
        const bool separated = k.person != 3;
        // Cell pitch in output pixels, scaled by the shorter side: spacing 0.5 at 3840x2160 gives
        // (6 + 13.5) * 2 = 39. Here it only places the samples.
        const double sp = (6 + 54.0 * k.spacing * k.spacing) * std::min(W, H) / 1080.0;

        std::vector<std::pair<int, int>> samples;  // (x, y) with y from the bottom
        // Steps of 3.1 and 2.7 cells are not whole, so after the first sample the positions drift
        // through different parts of the cell.
        for (double cy = sp / 2; cy < H; cy += sp * 3.1)
            for (double cx = sp / 2; cx < W; cx += sp * 2.7) {
                const int x = int(cx), yTop = int(cy);
                // Each grid point also gets a neighbour half a cell right and half a cell down.
                // Rows are counted from the top here and flipped when stored.
                for (const auto& [dx, dy] : {std::pair{0, 0}, {int(sp / 2), 0}, {0, int(sp / 2)}})
                    if (x + dx < W && yTop + dy < H) samples.emplace_back(x + dx, H - 1 - (yTop + dy));
            }
        std::mt19937 rng(1234);
        for (int i = 0; i < 600; ++i) samples.emplace_back(int(rng() % unsigned(W)), int(rng() % unsigned(H)));

        int bad = 0;
        for (const auto& [x, y] : samples) {
            double cu = 0, cv = 0;
            pinref::cellCentreUv(k, x, y, W, H, cu, cv);
            // The + 0.5 samples at the pixel's centre. Dividing by the output size stretches the
            // photo over the whole frame, whatever its own size.
            const Vec4 here = tex.sample((x + 0.5) / W, (y + 0.5) / H);
            const Vec4 cell = tex.sample(cu, cv);
            // GPU filtering weights are quantised: accept the look of a
            // slightly darker or brighter cell sample.
            double lo[4] = {1e9, 1e9, 1e9, 1e9}, hi[4] = {-1e9, -1e9, -1e9, -1e9};
            for (double shift : {-3.0 / 255, 0.0, 3.0 / 255}) {
                const Vec4 e = pinref::expectedPixelAt(k, x, y, W, H, here, cell, separated, 1.0, personLuma, shift);
                const double v[4] = {e.r, e.g, e.b, e.a};
                for (int ch = 0; ch < 4; ++ch) {
                    // Each channel keeps its own range over the three shifts, as a brighter cell
                    // may raise one channel and lower another.
                    lo[ch] = std::min(lo[ch], v[ch] * 255);
                    hi[ch] = std::max(hi[ch], v[ch] * 255);
                }
            }
            // The host writes straight alpha; compare premultiplied.
            const uint8_t* straight = &out.rgba[(size_t(H - 1 - y) * size_t(W) + size_t(x)) * 4];
            double got[4];
            // Straight 200 at alpha 128 becomes about 100.4, on the same 0 to 255 scale as lo and
            // hi.
            for (int ch = 0; ch < 3; ++ch) got[ch] = straight[ch] * straight[3] / 255.0;
            got[3] = straight[3];
            for (int ch = 0; ch < 4; ++ch)
                if (got[ch] < lo[ch] - 3 || got[ch] > hi[ch] + 3) {
                    // Only the first mismatch is described; the break below counts a pixel once
                    // even if several channels differ.
                    if (bad++ == 0)
                        ADD_FAILURE() << file << " " << W << "x" << H << ": first mismatch at (" << x << ", "
                                      << H - 1 - y << " from top) channel " << ch << ": want " << lo[ch] << ".."
                                      << hi[ch] << ", have " << got[ch];
                    break;
                }
        }
        EXPECT_LE(bad, int(samples.size()) / 200) << bad << " of " << samples.size() << " samples differ (seed 1234)";
    }
};

TEST_F(PhotoLook, HdFrameDefaultsWholeFrame) { check("messi5.jpg", 1920, 1080, {}); }
TEST_F(PhotoLook, UhdFrameSquareRedOnBlack) {
    check("grand_canyon_3.jpg", 3840, 2160, {.spacing = 0.5f, .shape = 1, .ink = 1, .paper = 1});
}
// In portrait the width is the shorter side, so the pitch is 6 + 54 * 0.16 = 14.64 pixels,
// unscaled.
TEST_F(PhotoLook, PortraitFrameDiamondDarkBig) {
    check("anne_helene.jpg", 1080, 1920, {.spacing = 0.4f, .shape = 2, .ink = 2, .brightBig = false});
}
// The pitch comes to about 18.3 pixels, so cell borders fall between pixels.
TEST_F(PhotoLook, OddSizeLedAmber) {
    check("astronaut.png", 1001, 777, {.spacing = 0.6f, .shape = 3, .ink = 4, .paper = 1});
}
TEST_F(PhotoLook, OddSizeTransparentPaperHalfMix) {
    check("coffee.png", 643, 401, {.spacing = 0.7f, .paper = 2, .mix = 0.6f});
}
TEST_F(PhotoLook, InputAlphaLevelsToThePersonRange) {
    // An opaque photograph in "Input Alpha": every cell is inside, and tones
    // are levelled to the analyser's default person range.
    check("bar55.jpg", 800, 600, {.spacing = 0.5f, .backgroundDots = 0.3f, .person = 2});
}

}  // namespace
