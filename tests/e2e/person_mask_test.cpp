// The performer analysis seen from outside: the built library, loaded and
// driven only through its entry point, renders real photographs with frames
// paced like a 30 fps host. The mask is internal to the plugin, so it is
// measured through the look: with "Background Dots" at 0 a cell whose centre
// lies outside the person is bare paper and one inside carries a dot. The
// expected person map is computed here, directly with the inference engine on
// the downsampled photograph.
#include <GL/glew.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fxhost_test_support.h"
#include "image_io.h"
#include "models/model_desc.h"
#include "nn/neural_net.h"
#include "plugin_host.h"
#include "support/gl_test_env.h"
#include "support/prerequisites.h"
#include "support/wait.h"

namespace {

constexpr auto kFramePause = std::chrono::milliseconds(33);  // a 30 fps host
constexpr double kPitch = 16.0;                               // cell pitch aimed at, output pixels

enum class Cell { Dot, Bare, Partial };

bool onPath(const char* program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && std::filesystem::exists(dir + "/" + program)) return true;
    return false;
}

// Cell grid of the look: anchored top left, pitch (6 + 54 s^2) pixels per
// 1080 lines of the shorter side. Only complete cells are used.
struct Grid {
    int W = 0, H = 0;
    double spacing = 0.0;  // "Dot Spacing" value
    double pitch = 0.0;
    Grid(int w, int h) : W(w), H(h) {
        const double scale = std::min(w, h) / 1080.0;
        spacing = std::clamp(std::sqrt((kPitch / scale - 6.0) / 54.0), 0.0, 1.0);
        pitch = (6.0 + 54.0 * spacing * spacing) * scale;
    }
    int cols() const { return int(W / pitch); }
    int rows() const { return int(H / pitch); }
    // Centre of cell (c, r) in top-down pixels.
    double cx(int c) const { return (c + 0.5) * pitch; }
    double cy(int r) const { return (r + 0.5) * pitch; }
};

double luma(const uint8_t* p) { return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]; }
// Ink: the purple-black ink (23, 7, 22) over an opaque pixel; paper is ~230.
bool inked(const uint8_t* p) { return p[3] > 128 && luma(p) < 110.0; }

// `out`: file layout (rows top-down, straight alpha).
Cell classify(const fxhost::Image& out, const Grid& g, int c, int r) {
    const auto px = [&](int x, int y) { return &out.rgba[(size_t(y) * size_t(out.width) + size_t(x)) * 4]; };
    if (inked(px(int(g.cx(c)), int(g.cy(r))))) return Cell::Dot;
    const int x0 = int(std::ceil(c * g.pitch)), x1 = int((c + 1) * g.pitch);
    const int y0 = int(std::ceil(r * g.pitch)), y1 = int((r + 1) * g.pitch);
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (inked(px(x, y))) return Cell::Partial;
    return Cell::Bare;
}

bool anyInk(const fxhost::Image& out) {
    for (size_t i = 0; i < out.rgba.size(); i += 4)
        if (inked(&out.rgba[i])) return true;
    return false;
}

// The analyser's input made on the CPU: each analysis pixel averages 16
// bilinear taps of the premultiplied frame at +-0.125 and +-0.375 of its
// footprint, is un-premultiplied and stored as bytes. Then the segmenter runs
// on it and its probability map (rows top-down) is returned.
std::vector<float> personMap(const fxhost::Image& photo, int& aw, int& ah) {
    aw = 256;
    ah = float(photo.width) / float(std::max(photo.height, 1)) >= 1.3f ? 144 : 256;
    const std::vector<uint8_t> tex = fxhost::toGlPixels(photo);  // rows bottom-up
    const int W = photo.width, H = photo.height;
    const auto texel = [&](int x, int y, int ch) {
        x = std::clamp(x, 0, W - 1);
        y = std::clamp(y, 0, H - 1);
        return tex[(size_t(y) * size_t(W) + size_t(x)) * 4 + size_t(ch)] / 255.0;
    };
    fx::NeuralNet net;
    net.load(ah == 144 ? fx::kPersonModelWide : fx::kPersonModelSquare);
    float* in = net.inputData();
    for (int yb = 0; yb < ah; ++yb)
        for (int x = 0; x < aw; ++x) {
            double sum[4] = {0, 0, 0, 0};
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) {
                    const double u = std::clamp((x + 0.5) / aw + (i - 1.5) * 0.25 / aw, 0.0, 1.0);
                    const double v = std::clamp((yb + 0.5) / ah + (j - 1.5) * 0.25 / ah, 0.0, 1.0);
                    const double sx = u * W - 0.5, sy = v * H - 0.5;
                    const int x0 = int(std::floor(sx)), y0 = int(std::floor(sy));
                    const double fx = sx - x0, fy = sy - y0;
                    for (int ch = 0; ch < 4; ++ch)
                        sum[ch] += ((texel(x0, y0, ch) * (1 - fx) + texel(x0 + 1, y0, ch) * fx) * (1 - fy) +
                                    (texel(x0, y0 + 1, ch) * (1 - fx) + texel(x0 + 1, y0 + 1, ch) * fx) * fy);
                }
            const double a = sum[3] / 16;
            const int row = ah - 1 - yb;  // the network sees the picture upright
            for (int ch = 0; ch < 3; ++ch) {
                const double c = a > 0.002 ? std::clamp(sum[ch] / 16 / a, 0.0, 1.0) : 0.0;
                in[(size_t(row) * size_t(aw) + size_t(x)) * 3 + size_t(ch)] = float(std::lround(c * 255.0)) / 255.0f;
            }
        }
    net.run();
    return std::vector<float>(net.outputData(0), net.outputData(0) + size_t(aw) * size_t(ah));
}

class PersonMask : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_GL(); }

    bool loadPhoto(const char* name, fxhost::Image& photo) {
        const std::string path = testenv::mediaPath(name);
        if (path.empty()) return false;
        std::string why;
        EXPECT_TRUE(fxhost::loadImage(path, photo, why)) << why;
        return !photo.rgba.empty();
    }

    // Renders `photo` at W x H in "Person" mode `person` ("Background Dots"
    // 0, round black dots on paper, no scan lines), one frame per 1/30 s.
    // `first` receives the first frame; rendering goes on until `done` holds
    // for a frame (at most testenv::kWaitLimit) and then `settle` frames more, so that the
    // worker's temporal smoothing converges on the still picture.
    // Returns false when `done` never held.
    bool render(const fxhost::Image& photo, int W, int H, const char* person, const Grid& grid,
                const std::function<bool(const fxhost::Image&)>& done, int settle, fxhost::Image& first,
                fxhost::Image& last) {
        fxhost::PluginHost host;
        if (!host.load(PINPRINT_PLUGIN_PATH) || !host.createInstance(W, H)) {
            ADD_FAILURE() << host.error();
            return false;
        }
        const std::pair<const char*, std::string> sets[] = {
            {"Dot Spacing", std::to_string(grid.spacing)}, {"Shape", "Round"}, {"Ink", "Black"},
            {"Paper", "Paper"}, {"Background Dots", "0"}, {"Scanlines", "0"}, {"Mix", "1"}, {"Person", person}};
        for (const auto& [name, value] : sets) EXPECT_TRUE(host.setParam(name, value)) << name << ": " << host.error();

        const std::vector<uint8_t> pixels = fxhost::toGlPixels(photo);
        fxhost::InputTexture tex;
        fxhost::OutputTarget target;
        std::string why;
        bool ok = tex.create(pixels.data(), photo.width, photo.height, photo.width, photo.height, why) &&
                  target.create(W, H, why);
        EXPECT_TRUE(ok) << why;
        std::vector<uint8_t> back;
        int remaining = -1;
        bool reached = false;
        testenv::Wait wait(std::string("a frame that shows the analysis, mode ") + person);
        for (int i = 0; ok && remaining != 0 && wait.more(); ++i) {
            target.clear();
            ok = host.drawFrame(tex, target);
            EXPECT_TRUE(ok) << host.error() << " at frame " << i + 1;
            target.read(back);
            last = fxhost::fromGlPixels(back.data(), W, H);
            if (i == 0) first = last;
            if (remaining > 0) --remaining;
            if (!reached && done(last)) {
                reached = true;
                remaining = settle;
            }
            std::this_thread::sleep_for(kFramePause);
        }
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        tex.release();
        target.release();
        host.destroyInstance();
        host.unload();
        return reached;
    }
};

// (1) "Whole Frame" prints a dot in every cell (the detector sees dots);
// (2) "AI Person" and "Auto" show bare paper on the frames before the first
// analysis; (3) afterwards, in both, the cells agree with the segmenter's own
// map on at least 95 % of the cells away from its 0.5 crossing, every cell is
// either a full dot or bare paper (no background dots), and cells the map
// calls background are bare.
TEST_F(PersonMask, AiPersonAndAutoFollowTheSegmenterOnPhotographs) {
    for (const char* name : {"anne_helene.jpg", "messi5.jpg", "bar55.jpg"}) {
        SCOPED_TRACE(name);
        fxhost::Image photo;
        if (!loadPhoto(name, photo)) {
            testenv::noteMissing(std::string(name) + " not in " + PINPRINT_MEDIA_DIR);
            continue;
        }
        const int W = photo.width, H = photo.height;
        const Grid grid(W, H);
        int aw = 0, ah = 0;
        const std::vector<float> map = personMap(photo, aw, ah);
        const auto mapAt = [&](int x, int y) {
            return map[size_t(std::clamp(y, 0, ah - 1)) * size_t(aw) + size_t(std::clamp(x, 0, aw - 1))];
        };

        fxhost::Image first, whole, out;
        render(photo, W, H, "Whole Frame", grid, [](const fxhost::Image&) { return true; }, 0, first, whole);
        int wholeDots = 0;
        for (int r = 0; r < grid.rows(); ++r)
            for (int c = 0; c < grid.cols(); ++c) wholeDots += classify(whole, grid, c, r) == Cell::Dot ? 1 : 0;
        EXPECT_EQ(wholeDots, grid.rows() * grid.cols()) << "Whole Frame: a dot in every cell";

        // "Auto" on an opaque photograph: the network's mask, before and after
        // the first result (the input's alpha would print every cell).
        for (const char* mode : {"AI Person", "Auto"}) {
            SCOPED_TRACE(mode);
            ASSERT_TRUE(render(photo, W, H, mode, grid, anyInk, 15, first, out))
                << "no dot appeared within the wait: the analysis never arrived";
            EXPECT_FALSE(anyInk(first)) << "no person before the first analysis";

            int compared = 0, agreed = 0, partial = 0, background = 0, backgroundBare = 0, edges = 0;
            std::string firstMismatch;
            for (int r = 0; r < grid.rows(); ++r)
                for (int c = 0; c < grid.cols(); ++c) {
                    const Cell seen = classify(out, grid, c, r);
                    partial += seen == Cell::Partial ? 1 : 0;
                    // Cell centre in analysis pixels (rows top-down, centres at +0.5).
                    const double ax = grid.cx(c) / W * aw - 0.5, ay = grid.cy(r) / H * ah - 0.5;
                    const int ix = int(std::lround(ax)), iy = int(std::lround(ay));
                    float lo = 1.f, hi = 0.f;
                    for (int dy = -2; dy <= 2; ++dy)
                        for (int dx = -2; dx <= 2; ++dx) {
                            lo = std::min(lo, mapAt(ix + dx, iy + dy));
                            hi = std::max(hi, mapAt(ix + dx, iy + dy));
                        }
                    if (lo < 0.5f && hi >= 0.5f) {
                        ++edges;
                        continue;
                    }
                    const bool person = lo >= 0.5f;
                    ++compared;
                    const bool match = person ? seen == Cell::Dot : seen == Cell::Bare;
                    agreed += match ? 1 : 0;
                    if (!person) {
                        ++background;
                        backgroundBare += seen == Cell::Bare ? 1 : 0;
                    }
                    if (!match && firstMismatch.empty())
                        firstMismatch = "cell (" + std::to_string(c) + ", " + std::to_string(r) + ") map " +
                                        std::to_string(mapAt(ix, iy)) + (seen == Cell::Dot ? " dot" : " no dot");
                }
            const double share = compared ? 100.0 * agreed / compared : 0.0;
            std::printf(
                "[   INFO   ] %s %s %dx%d pitch %.1f: %d of %d cells agree (%.1f %%), %d edge cells, "
                "%d of %d background cells bare\n",
                name, mode, W, H, grid.pitch, agreed, compared, share, edges, backgroundBare, background);
            EXPECT_GT(compared, 100);
            EXPECT_GE(share, 95.0) << "first mismatch: " << firstMismatch;
            EXPECT_EQ(partial, 0) << "Background Dots 0: a cell is either a dot or bare paper";
            EXPECT_GT(background, 0);
            EXPECT_GE(backgroundBare * 100, background * 95) << "cells the map calls background print no dot";
            EXPECT_LT(backgroundBare, grid.rows() * grid.cols()) << "the person shows dots";
        }
    }
}

// A cut-out: "Auto" changes to the input's alpha once an analysis has
// reported it, and then prints exactly where "Input Alpha" prints: dots in
// cells whose centre is opaque, none in cells whose centre is transparent.
TEST_F(PersonMask, AutoUsesTheAlphaOfACutOut) {
    fxhost::Image photo;
    if (!loadPhoto("fireman240a.png", photo)) SKIP_OR_FAIL_IN_CI() << "fireman240a.png not in " << PINPRINT_MEDIA_DIR;
    const int W = photo.width * 2, H = photo.height * 2;  // a pitch of 16 fits at this size
    const Grid grid(W, H);
    const auto alphaAt = [&](double x, double y) {  // output pixels, top-down
        const int px = std::clamp(int(x / 2), 0, photo.width - 1), py = std::clamp(int(y / 2), 0, photo.height - 1);
        return photo.rgba[(size_t(py) * size_t(photo.width) + size_t(px)) * 4 + 3];
    };

    fxhost::Image first, alphaOut, autoOut;
    ASSERT_TRUE(render(photo, W, H, "Input Alpha", grid, anyInk, 2, first, alphaOut));
    EXPECT_TRUE(anyInk(first)) << "Input Alpha: the mask from the first frame on";
    ASSERT_TRUE(render(photo, W, H, "Auto", grid, anyInk, 15, first, autoOut)) << "no analysis arrived";
    EXPECT_FALSE(anyInk(first)) << "Auto: no person before the first analysis";

    int compared = 0, alphaAgreed = 0, autoAgreed = 0, same = 0, inside = 0;
    for (int r = 0; r < grid.rows(); ++r)
        for (int c = 0; c < grid.cols(); ++c) {
            const double x = grid.cx(c), y = grid.cy(r);
            int lo = 255, hi = 0;
            for (int d = -4; d <= 4; d += 2)
                for (int e = -4; e <= 4; e += 2) {
                    lo = std::min<int>(lo, alphaAt(x + d, y + e));
                    hi = std::max<int>(hi, alphaAt(x + d, y + e));
                }
            if (lo < 128 && hi >= 128) continue;  // on the cut-out's edge
            const Cell expected = lo >= 128 ? Cell::Dot : Cell::Bare;
            inside += expected == Cell::Dot ? 1 : 0;
            const Cell a = classify(alphaOut, grid, c, r), b = classify(autoOut, grid, c, r);
            ++compared;
            alphaAgreed += a == expected ? 1 : 0;
            autoAgreed += b == expected ? 1 : 0;
            same += a == b ? 1 : 0;
        }
    std::printf("[   INFO   ] fireman240a %dx%d: %d cells (%d inside); Input Alpha %d, Auto %d agree with the alpha\n",
                W, H, compared, inside, alphaAgreed, autoAgreed);
    ASSERT_GT(inside, 20);
    ASSERT_GT(compared - inside, 20);
    EXPECT_GE(alphaAgreed * 100, compared * 98);
    EXPECT_GE(autoAgreed * 100, compared * 98);
    EXPECT_GE(same * 100, compared * 98) << "Auto and Input Alpha print on the same cells";
}

// A video through fxhost's ffmpeg path, paced on the wall clock: it renders
// without error and its last frame shows dots on the person and bare paper
// around.
TEST_F(PersonMask, VideoThroughFxhostShowsThePerson) {
    const std::string movie = testenv::mediaPath("movie.avi");
    if (movie.empty()) SKIP_OR_FAIL_IN_CI() << "movie.avi not in " << PINPRINT_MEDIA_DIR;
    if (!onPath("ffmpeg")) SKIP_OR_FAIL_IN_CI() << "ffmpeg not installed: fxhost cannot read video";
    const std::string dir = e2e::makeScratchDir();
    const std::string out = dir + "/last.png";
    const e2e::RunResult r = e2e::runFxhost({"render", PINPRINT_PLUGIN_PATH, "--in", movie, "--out", out, "--size",
                                             "480x360", "--frames", "45", "--fps", "15", "--realtime", "--only-last",
                                             "--set", "Person=AI Person", "--set", "Background Dots=0", "--set",
                                             "Scanlines=0", "--set", "Dot Spacing=0.6"});
    ASSERT_EQ(r.exitCode, 0) << e2e::describe(r);
    fxhost::Image last;
    std::string why;
    ASSERT_TRUE(fxhost::loadImage(out, last, why)) << why;
    const Grid grid(last.width, last.height);
    // The same pitch as fxhost's "Dot Spacing=0.6" at 360 lines.
    Grid g = grid;
    g.spacing = 0.6;
    g.pitch = (6.0 + 54.0 * 0.36) * 360 / 1080.0;
    int dots = 0, bare = 0, partial = 0;
    for (int row = 0; row < g.rows(); ++row)
        for (int c = 0; c < g.cols(); ++c) {
            const Cell k = classify(last, g, c, row);
            dots += k == Cell::Dot ? 1 : 0;
            bare += k == Cell::Bare ? 1 : 0;
            partial += k == Cell::Partial ? 1 : 0;
        }
    std::printf("[   INFO   ] movie.avi last frame: %d dot cells, %d bare, %d partial\n", dots, bare, partial);
    EXPECT_GT(dots, 5) << "the person carries dots";
    EXPECT_GT(bare, 5) << "the background is bare paper";
    EXPECT_EQ(partial, 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
