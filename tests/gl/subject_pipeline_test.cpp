// The analyser end to end in a real context: downsampling and read-back, the
// worker's analysis of a photograph, the take-over of its result and the mask
// passes chosen by the person mode.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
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
#include "support/prerequisites.h"
#include "support/wait.h"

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
        if (path.empty()) SKIP_OR_FAIL_IN_CI() << "astronaut.png not in the media folder";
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
    // Frames until `done` (the state `what` names) holds, with short pauses
    // for the worker; bounded by testenv::kWaitLimit.
    template <class Done>
    bool framesUntil(const char* what, const testenv::InputTexture& input, int mode, Done done, bool faces = false) {
        for (testenv::Wait wait(what); wait.more();) {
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
    ASSERT_TRUE(framesUntil("a result with a person", input, fx::Subject::kModeAiPerson,
                            [&] { return subject.result.hasPerson; }));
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
        "a result with a face", input, fx::Subject::kModeAiPerson, [&] { return subject.result.hasFace; }, true));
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
    ASSERT_TRUE(framesUntil("a result that reports the cut-out", input, fx::Subject::kModeAuto,
                            [&] { return subject.result.hasAlpha; }));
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
    ASSERT_TRUE(framesUntil(
        "a result with a person", input, fx::Subject::kModeAiPerson, [&] { return subject.result.hasPerson; }, true));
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

}  // namespace
