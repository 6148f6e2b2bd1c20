// The analyser end to end in a real context: downsampling and read-back, the
// worker's analysis of a photograph, the take-over of its result and the mask
// passes chosen by the person mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fx/gl.h"
#include "image_io.h"
#include "subject/frame_analysis.h"
#include "subject/subject.h"
#include "support/analysis_readback.h"
#include "support/gl_frames.h"
#include "support/gl_test_env.h"

namespace {

using testenv::Rgba;

constexpr double kFrame = 1.0 / 30.0;

std::vector<Rgba> asRgba(const std::vector<uint8_t>& bytes) {
    std::vector<Rgba> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(Rgba));
    return out;
}

// The mask target's single channel, rows bottom-up.
std::vector<uint8_t> readMask(const fx::RenderTarget& target) {
    return testenv::readRed(target.fbo, target.color.width, target.color.height);
}

class SubjectPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_GL();
        host = std::make_unique<testenv::HostTarget>(16, 16);
        const std::string path = testenv::mediaPath("astronaut.png");
        if (path.empty()) GTEST_SKIP() << "astronaut.png not in the media folder";
        std::string error;
        ASSERT_TRUE(fxhost::loadImage(path, photo, error)) << error;
        ASSERT_TRUE(subject.init());
    }
    void TearDown() override {
        if (host) subject.deinit();
    }

    // One host frame; the host's swap would flush the commands, so do that too.
    void frame(const testenv::InputTexture& input, int mode, bool faces = false) {
        subject.update(input.id, 1.f, 1.f, static_cast<int32_t>(input.record.width),
                       static_cast<int32_t>(input.record.height), mode, 0.2f, faces, time, kFrame, host->fbo);
        glFlush();
        time += kFrame;
    }
    // Frames until `done` holds, with short pauses for the worker (bounded).
    template <class Done>
    bool framesUntil(const testenv::InputTexture& input, int mode, Done done, bool faces = false) {
        for (int i = 0; i < 1500; ++i) {
            frame(input, mode, faces);
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
        return false;
    }

    fxhost::Image photo;
    fx::Subject subject;
    std::unique_ptr<testenv::HostTarget> host;  // needs the context: made in SetUp
    double time = 0.0;
};

TEST_F(SubjectPipeline, AiPersonFindsThePerformerAndMasksHer) {
    testenv::InputTexture input(photo.width, photo.height, asRgba(fxhost::toGlPixels(photo)));
    ASSERT_TRUE(framesUntil(input, fx::Subject::kModeAiPerson, [&] { return subject.result.hasPerson; }));
    EXPECT_TRUE(subject.workerRunning());
    // Let the positions settle on the latest result.
    for (int i = 0; i < 20; ++i) frame(input, fx::Subject::kModeAiPerson);

    // The same picture downsampled and analysed on the CPU: box and mask
    // must agree where the CPU mask is sure.
    fx::FrameAnalysis cpu;
    const int h = fx::FrameAnalysis::kSquareHeight, w = fx::FrameAnalysis::kWidth;
    cpu.framePixels = testenv::analysisReadBack(photo, w, h);
    const fx::SubjectResult expected = cpu.analyse(w, h, false, {0.35f, 0.55f, 0.3f, 0.3f});
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(subject.result.box[i], expected.box[i], 0.05) << "box " << i;
    EXPECT_NEAR(subject.result.coverage, expected.coverage, 0.05);

    ASSERT_EQ(subject.maskTarget.color.width, photo.width);
    ASSERT_EQ(subject.maskTarget.color.height, photo.height);
    const std::vector<uint8_t> mask = readMask(subject.maskTarget);
    int compared = 0, agreed = 0;
    for (int y = 8; y < h; y += 8)
        for (int x = 8; x < w; x += 8) {
            const uint8_t m = cpu.maskBytes[static_cast<size_t>(y * w + x)];  // both bottom-up
            if (m > 25 && m < 230) continue;
            const uint8_t g = mask[static_cast<size_t>((y * photo.height / h) * photo.width + x * photo.width / w)];
            ++compared;
            agreed += (m >= 128) == (g >= 128);
        }
    EXPECT_GT(compared, 500);
    EXPECT_GE(agreed, compared * 95 / 100) << agreed << " of " << compared << " confident samples agree";
}

TEST_F(SubjectPipeline, FaceAnalysisDetectsTheFaceOnceAPersonIsTracked) {
    testenv::InputTexture input(photo.width, photo.height, asRgba(fxhost::toGlPixels(photo)));
    ASSERT_TRUE(framesUntil(
        input, fx::Subject::kModeAiPerson, [&] { return subject.result.hasFace; }, true));
    EXPECT_GT(subject.result.faceScore, 0.5f);
    // The astronaut's face: upper middle of the picture.
    const float cx = (subject.result.face[0] + subject.result.face[2]) * 0.5f;
    const float cy = (subject.result.face[1] + subject.result.face[3]) * 0.5f;
    EXPECT_GT(cx, 0.3f);
    EXPECT_LT(cx, 0.65f);
    EXPECT_GT(cy, 0.55f);
    EXPECT_LT(cy, 0.95f);
}

TEST_F(SubjectPipeline, InputAlphaAndAutoWithACutOutUseTheAlpha) {
    // Left half transparent (premultiplied: black), right half the photograph.
    fxhost::Image cut = photo;
    for (int y = 0; y < cut.height; ++y)
        for (int x = 0; x < cut.width / 2; ++x) cut.rgba[static_cast<size_t>((y * cut.width + x) * 4 + 3)] = 0;
    testenv::InputTexture input(cut.width, cut.height, asRgba(fxhost::toGlPixels(cut)));
    const auto alphaMask = [&] {
        const std::vector<uint8_t> m = readMask(subject.maskTarget);
        const size_t row = static_cast<size_t>(cut.height / 2) * static_cast<size_t>(cut.width);
        return m[row + 10] == 0 && m[row + static_cast<size_t>(cut.width) - 10] == 255;
    };

    // "Input Alpha": the alpha from the first frame on, and no analysis.
    frame(input, fx::Subject::kModeInputAlpha);
    EXPECT_TRUE(alphaMask());
    for (int i = 0; i < 20; ++i) frame(input, fx::Subject::kModeInputAlpha);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    frame(input, fx::Subject::kModeInputAlpha);
    EXPECT_FALSE(subject.result.hasAlpha) << "no read-back is ever analysed in Input Alpha";

    // "Auto": the refined network mask until an analysis reports the cut-out,
    // then the alpha.
    ASSERT_TRUE(framesUntil(input, fx::Subject::kModeAuto, [&] { return subject.result.hasAlpha; }));
    frame(input, fx::Subject::kModeAuto);
    EXPECT_TRUE(alphaMask());
}

TEST_F(SubjectPipeline, WholeFrameNeitherStartsTheWorkerNorKeepsAMask) {
    testenv::InputTexture input(64, 36, testenv::solid(64, 36, {90, 90, 90, 255}));
    for (int i = 0; i < 5; ++i) frame(input, fx::Subject::kModeWholeFrame);
    EXPECT_FALSE(subject.workerRunning());
    EXPECT_EQ(subject.maskTarget.color.id, 0u);
    EXPECT_FALSE(subject.result.hasPerson);

    // Another mode resumes analysis.
    frame(input, fx::Subject::kModeAiPerson);
    EXPECT_TRUE(subject.workerRunning());
    EXPECT_NE(subject.maskTarget.color.id, 0u);
}

TEST_F(SubjectPipeline, DeinitStopsTheWorkerAndReleasesEveryGlObject) {
    subject.deinit();
    const int textures = fx::liveGlObjects(fx::GlKind::Texture);
    const int framebuffers = fx::liveGlObjects(fx::GlKind::Framebuffer);
    const int programs = fx::liveGlObjects(fx::GlKind::Program);
    ASSERT_TRUE(subject.init());
    testenv::InputTexture input(photo.width, photo.height, asRgba(fxhost::toGlPixels(photo)));
    ASSERT_TRUE(framesUntil(input, fx::Subject::kModeAiPerson, [&] { return subject.result.hasPerson; }, true));
    subject.deinit();
    EXPECT_FALSE(subject.workerRunning());
    EXPECT_EQ(fx::liveGlObjects(fx::GlKind::Texture), textures);
    EXPECT_EQ(fx::liveGlObjects(fx::GlKind::Framebuffer), framebuffers);
    EXPECT_EQ(fx::liveGlObjects(fx::GlKind::Program), programs);
    // Results stay in force across deinit and init.
    EXPECT_TRUE(subject.result.hasPerson);
    ASSERT_TRUE(subject.init());
    EXPECT_TRUE(subject.result.hasPerson);
}

// The analyser's downsampling of a translucent picture four times the
// analysis size, in a padded texture: each tap of the 4 x 4 box lands on a
// texel centre, so each analysis pixel is the mean of one 4 x 4 block of the
// picture, un-premultiplied; the padding is never read.
TEST(SubjectPasses, DownsamplingGivesTheMeanOfEachFourByFourBlock) {
    REQUIRE_GL();
    constexpr int kW = fx::kAnalysisWidth, kH = fx::kAnalysisWideHeight, kPw = 4 * kW, kPh = 4 * kH;
    constexpr unsigned kSeed = 32;
    std::mt19937 rng(kSeed);
    std::vector<Rgba> picture(size_t{kPw} * kPh);
    for (Rgba& p : picture) {  // premultiplied: no channel above alpha
        const auto a = static_cast<uint8_t>(rng() % 256);
        const auto upTo = [&] { return static_cast<uint8_t>(rng() % (a + 1u)); };
        p = {upTo(), upTo(), upTo(), a};
    }
    testenv::InputTexture input(kPw, kPh, picture, kPw + 24, kPh + 40);
    testenv::HostTarget host(16, 16);
    fx::Subject subject;
    ASSERT_TRUE(subject.init());
    subject.update(input.id, float(kPw) / float(kPw + 24), float(kPh) / float(kPh + 40), kPw, kPh,
                   fx::Subject::kModeAiPerson, 0.2f, false, 0.0, kFrame, host.fbo);
    ASSERT_EQ(subject.analysisImage().color.width, kW);
    ASSERT_EQ(subject.analysisImage().color.height, kH);
    const std::vector<Rgba> got = testenv::readRgba(subject.analysisImage().fbo, kW, kH);
    subject.deinit();

    int bad = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            double sum[4] = {};
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) {
                    const Rgba t = picture[size_t(4 * y + j) * kPw + size_t(4 * x + i)];
                    const uint8_t c[4] = {t.r, t.g, t.b, t.a};
                    for (int ch = 0; ch < 4; ++ch) sum[ch] += c[ch] / 255.0 / 16.0;
                }
            const Rgba g = got[size_t(y) * kW + size_t(x)];
            const int have[4] = {g.r, g.g, g.b, g.a};
            for (int ch = 0; ch < 4; ++ch) {
                const double v = ch == 3 ? sum[3] : sum[3] > 0.002 ? std::min(sum[ch] / sum[3], 1.0) : 0.0;
                if (std::fabs(v * 255.0 - have[ch]) > 1.0) {
                    if (bad++ == 0)
                        ADD_FAILURE() << "seed " << kSeed << ": first mismatch at (" << x << ", " << y << ") channel "
                                      << ch << ": want " << v * 255.0 << " have " << have[ch];
                }
            }
        }
    EXPECT_EQ(bad, 0);
}

// The refine pass against its formula: a 9 x 7 mask upsampled to twice its
// size, with an input picture of the mask's size sampled at its texel
// centres (nearest) so the CPU knows each colour exactly. Colours from a
// palette of two near ones and a far one make the range weight matter.
TEST(SubjectPasses, RefineWeighsTheNeighbourhoodByDistanceAndColour) {
    REQUIRE_GL();
    constexpr int kMw = 9, kMh = 7, kW = 2 * kMw, kH = 2 * kMh;
    constexpr unsigned kSeed = 8;
    std::mt19937 rng(kSeed);
    const Rgba palette[3] = {{200, 60, 40, 255}, {190, 72, 52, 255}, {30, 30, 200, 255}};
    std::vector<uint8_t> mask(size_t{kMw} * kMh);
    std::vector<Rgba> colours(mask.size());
    for (size_t i = 0; i < mask.size(); ++i) {
        mask[i] = static_cast<uint8_t>(rng() % 256);
        colours[i] = palette[rng() % 3];
    }
    fx::Texture maskTexture;
    ASSERT_TRUE(maskTexture.create(kMw, kMh, GL_R8, true, false, mask.data()));
    testenv::InputTexture input(kMw, kMh, colours);
    glBindTexture(GL_TEXTURE_2D, input.id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, 0);
    fx::Program program;
    ASSERT_TRUE(program.link(fx::kFullscreenVS, fx::Subject::refinePassSource().c_str(), "subject-refine"));
    fx::RenderTarget target;
    ASSERT_TRUE(target.create(kW, kH, GL_R8, false, false));
    uint32_t vao = 0;
    ASSERT_TRUE(fx::ensureVertexArray(vao));

    const auto texel = [&](int x, int y) {  // clamped to the edge
        return size_t(std::clamp(y, 0, kMh - 1)) * kMw + size_t(std::clamp(x, 0, kMw - 1));
    };
    const auto smoothstep = [](double e0, double e1, double v) {
        const double t = std::clamp((v - e0) / (e1 - e0), 0.0, 1.0);
        return t * t * (3 - 2 * t);
    };
    for (const float soft : {0.2f, 1.0f}) {
        SCOPED_TRACE(soft);
        target.bind(0);
        glViewport(0, 0, kW, kH);
        glUseProgram(program.id);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, maskTexture.id);
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, input.id);
        fx::setUniform(program.uniform("uMask"), 0);
        fx::setUniform(program.uniform("uIn"), 1);
        fx::setUniform(program.uniform("uMax"), 1.f, 1.f);
        fx::setUniform(program.uniform("uMaskSize"), float(kMw), float(kMh));
        fx::setUniform(program.uniform("uSoft"), soft);
        fx::drawFullscreenTriangle(vao);
        fx::resetGlState();
        const std::vector<uint8_t> got = testenv::readRed(target.fbo, kW, kH);

        int bad = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const double u = (x + 0.5) / kW, v = (y + 0.5) / kH;
                const Rgba g = colours[texel(int(u * kMw), int(v * kMh))];
                const double mpx = u * kMw - 0.5, mpy = v * kMh - 0.5;
                double sum = 0, weights = 0;
                for (int j = -1; j <= 2; ++j)
                    for (int i = -1; i <= 2; ++i) {
                        const int cx = int(std::floor(mpx)) + i, cy = int(std::floor(mpy)) + j;
                        const Rgba gc = colours[texel(cx, cy)];
                        const double dx = cx - mpx, dy = cy - mpy;
                        const double dr = (g.r - gc.r) / 255.0, dg = (g.g - gc.g) / 255.0, db = (g.b - gc.b) / 255.0;
                        const double w = std::exp(-(dx * dx + dy * dy) * 0.78) *
                                         (std::exp(-(dr * dr + dg * dg + db * db) * 40.0) + 0.02);
                        sum += mask[texel(cx, cy)] / 255.0 * w;
                        weights += w;
                    }
                const double s = 0.03 + 0.45 * soft;
                const double want = 255.0 * smoothstep(0.5 - s, 0.5 + s, sum / std::max(weights, 1e-5));
                const int have = got[size_t(y) * kW + size_t(x)];
                if (std::fabs(want - have) > 1.5 && bad++ == 0)
                    ADD_FAILURE() << "seed " << kSeed << ": first mismatch at (" << x << ", " << y << "): want " << want
                                  << " have " << have;
            }
        EXPECT_EQ(bad, 0);
    }
    fx::releaseVertexArray(vao);
    fx::releaseAll(target, program, maskTexture);
}

}  // namespace
