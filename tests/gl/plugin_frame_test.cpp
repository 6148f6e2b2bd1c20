// The instance's frame pipeline with a real context: refusals, clocks,
// bypass, person modes and teardown. A recording look stands in for the
// Pinprint look where the test needs to see what the look was handed.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fx/gl.h"
#include "plugin/fx_plugin.h"
#include "support/gl_frames.h"
#include "support/gl_test_env.h"

namespace {

using testenv::Rgba;

// Test double for the look. Its init always succeeds, so set-up passes without shaders, and each
// render stores the context it was handed and clears to opaque magenta. An empty list of contexts
// therefore proves that the plugin never called the look.
class RecordingEffect : public fx::Effect {
public:
    bool init() override { return true; }
    void deinit() override {}
    void render(const fx::FrameContext& c) override {
        // The copy is taken because the reference need not outlive the call. Its subject member is
        // still a pointer, so reading through it later shows the current result, not that of the
        // recorded frame.
        contexts.push_back(c);
        glClearColor(1.f, 0.f, 1.f, 1.f);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    void reset() override { ++resets; }
    std::vector<fx::FrameContext> contexts;
    int resets = 0;
};

class PluginFrames : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_GL();
        plugin = std::make_unique<FxPlugin>();
        // The plugin's effect pointer takes ownership; the raw pointer kept here is only for
        // looking in and is valid as long as the plugin holds this look. The swap has to come
        // before SetUpGL, which runs the look's init.
        recorder = new RecordingEffect();
        plugin->effect.reset(recorder);
        ASSERT_EQ(plugin->SetUpGL(&viewport), ffgl::kSuccess);
    }
    // GoogleTest calls this even when SetUp stopped early, so the plugin may still be null.
    void TearDown() override {
        if (plugin) plugin->TearDownGL();
    }
    // Hands back the plugin's own status instead of asserting success, so the refusal tests can
    // use it too.
    uint32_t draw(testenv::InputTexture& input, const testenv::HostTarget& target) {
        testenv::FrameRecordFor frame(input, target);
        return plugin->DrawFrame(&frame.record);
    }

    ffgl::ViewportRecord viewport{0, 0, 64, 36};
    std::unique_ptr<FxPlugin> plugin;
    RecordingEffect* recorder = nullptr;
};

// With no earlier frame to measure from, time is 0 and the step is a nominal 1/60 s. The 48 x 27
// picture sits in a 64 x 32 texture, so the usable UV range ends at 0.75 and 0.84375.
TEST_F(PluginFrames, FirstFrameAndContext) {
    testenv::InputTexture input(48, 27, testenv::solid(48, 27, {10, 20, 30, 255}), 64, 32);
    testenv::HostTarget target(64, 36);
    ASSERT_EQ(draw(input, target), ffgl::kSuccess);
    ASSERT_EQ(recorder->contexts.size(), 1u);
    const fx::FrameContext& c = recorder->contexts[0];
    EXPECT_EQ(c.time, 0.0);
    EXPECT_DOUBLE_EQ(c.deltaTime, 1.0 / 60.0);
    EXPECT_EQ(c.frame, 0);
    EXPECT_EQ(c.width, 64);
    EXPECT_EQ(c.height, 36);
    EXPECT_FLOAT_EQ(c.maxUV[0], 48.f / 64.f);
    EXPECT_FLOAT_EQ(c.maxUV[1], 27.f / 32.f);
    EXPECT_EQ(c.targetFramebuffer, target.fbo);
    EXPECT_FLOAT_EQ(c.mix, 1.f);
    EXPECT_EQ(c.bpm, 120.f);
    ASSERT_NE(c.subject, nullptr);
    EXPECT_FALSE(c.subject->hasPerson);
    // The box already holds a default although no person has been found, so hasPerson, not the
    // box, tells whether there is a detection.
    EXPECT_FLOAT_EQ(c.subject->box[1], 0.1f);
    EXPECT_NE(c.maskTexture, 0u);
    EXPECT_TRUE(c.personMask);  // "Auto"
}

TEST_F(PluginFrames, MaxUvOfAPaddedHdPicture) {
    testenv::InputTexture input(1920, 1080, testenv::solid(1920, 1080, {1, 2, 3, 255}), 2048, 2048);
    testenv::HostTarget target(64, 36);
    ASSERT_EQ(draw(input, target), ffgl::kSuccess);
    EXPECT_FLOAT_EQ(recorder->contexts.back().maxUV[0], 1920.f / 2048.f);
    EXPECT_FLOAT_EQ(recorder->contexts.back().maxUV[1], 1080.f / 2048.f);
}

// Pictures one texel high or wide, in a texture of that size or padded.
TEST_F(PluginFrames, AcceptsOneTexelHighAndWidePictures) {
    // The last case is padded: 48 of 64 texels across and 1 of 4 up give maxUV 0.75 and 0.25.
    const struct { int w, h, hw, hh; } sizes[] = {{64, 1, 64, 1}, {1, 36, 1, 36}, {1, 1, 1, 1}, {48, 1, 64, 4}};
    testenv::HostTarget target(64, 36);
    for (const auto& s : sizes) {
        testenv::InputTexture input(s.w, s.h, testenv::solid(s.w, s.h, {40, 80, 120, 255}), s.hw, s.hh);
        ASSERT_EQ(draw(input, target), ffgl::kSuccess) << s.w << " x " << s.h << " in " << s.hw << " x " << s.hh;
        EXPECT_FLOAT_EQ(recorder->contexts.back().maxUV[0], float(s.w) / float(s.hw));
        EXPECT_FLOAT_EQ(recorder->contexts.back().maxUV[1], float(s.h) / float(s.hh));
    }
}

TEST_F(PluginFrames, RefusesMissingInputs) {
    testenv::InputTexture input(8, 8, testenv::solid(8, 8, {0, 0, 0, 255}));
    testenv::HostTarget target(64, 36);
    EXPECT_EQ(plugin->DrawFrame(nullptr), ffgl::kFailure);
    ffgl::FrameRecord none{0, nullptr, target.fbo};
    EXPECT_EQ(plugin->DrawFrame(&none), ffgl::kFailure);
    ffgl::TextureRecord* nullInput[1] = {nullptr};
    ffgl::FrameRecord nullRecord{1, nullInput, target.fbo};
    EXPECT_EQ(plugin->DrawFrame(&nullRecord), ffgl::kFailure);
    const struct {
        const char* what;
        void (*breakIt)(ffgl::TextureRecord&);
    } bogus[] = {
        {"no texture name", [](ffgl::TextureRecord& r) { r.handle = 0; }},
        {"hardware width 0", [](ffgl::TextureRecord& r) { r.hardwareWidth = 0; }},
        {"hardware height 0", [](ffgl::TextureRecord& r) { r.hardwareHeight = 0; }},
        {"picture width 0", [](ffgl::TextureRecord& r) { r.width = 0; }},
        {"picture wider than its texture", [](ffgl::TextureRecord& r) { r.width = r.hardwareWidth + 1; }},
        {"picture taller than its texture", [](ffgl::TextureRecord& r) { r.height = 100000; }},
        {"a name that is no texture", [](ffgl::TextureRecord& r) { r.handle = 987654; }},
    };
    for (const auto& b : bogus) {
        // Each case damages a fresh copy of a valid record, so exactly one field is wrong and a
        // refusal can be put down to it.
        ffgl::TextureRecord broken = input.record;
        b.breakIt(broken);
        ffgl::TextureRecord* inputs[1] = {&broken};
        ffgl::FrameRecord frame{1, inputs, target.fbo};
        EXPECT_EQ(plugin->DrawFrame(&frame), ffgl::kFailure) << b.what;
    }
    // A refused frame leaves no trace: the counter stays at 0 and the last clock keeps its
    // negative start value, which marks a clock that has never stepped.
    EXPECT_EQ(plugin->frameCounter, 0);
    EXPECT_LT(plugin->clock.lastClock, 0.0) << "refused before the clock steps";
}

// The viewport is checked after the clock steps but before the frame is counted. The failed draw
// thus moves lastClock to 0 or above, while the next good frame still gets index 0.
TEST_F(PluginFrames, ZeroViewportFailsButTheClockSteps) {
    testenv::InputTexture input(8, 8, testenv::solid(8, 8, {0, 0, 0, 255}));
    testenv::HostTarget target(64, 36);
    plugin->SetViewport({0, 0, 0, 36});
    EXPECT_EQ(draw(input, target), ffgl::kFailure);
    EXPECT_GE(plugin->clock.lastClock, 0.0);
    EXPECT_EQ(plugin->frameCounter, 0);
    plugin->SetViewport({0, 0, 64, 36});
    EXPECT_EQ(draw(input, target), ffgl::kSuccess);
    EXPECT_EQ(recorder->contexts.back().frame, 0);
}

TEST_F(PluginFrames, BypassCopiesTheInputAndResetsOnReturn) {
    std::vector<Rgba> picture;
    // Neighbouring pixels differ in red, and moving one row changes red by 64, or by 187 where it
    // wraps at 251, so a shifted or flipped copy shows up.
    for (int i = 0; i < 64 * 36; ++i)
        picture.push_back({uint8_t(i % 251), uint8_t(i / 7 % 256), uint8_t(i % 13 * 19), uint8_t(200)});
    testenv::InputTexture input(64, 36, picture);
    testenv::HostTarget target(64, 36);
    // 0.002 is the highest mix tried that still bypasses the look; 0.0021 below already renders.
    plugin->SetParamValue(static_cast<uint32_t>(plugin->mixIndex), 0.002f);
    for (int i = 0; i < 3; ++i) {
        // Set again before each draw: a copy that relied on the current GL viewport would fill
        // only this 7 x 4 patch.
        glViewport(5, 3, 7, 4);  // the host's own viewport, left elsewhere
        ASSERT_EQ(draw(input, target), ffgl::kSuccess);
    }
    EXPECT_TRUE(recorder->contexts.empty());
    const auto out = target.read();
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_EQ(out[i].r, picture[i].r) << "pixel " << i;
        ASSERT_EQ(out[i].a, picture[i].a) << "pixel " << i;
    }
    plugin->SetParamValue(static_cast<uint32_t>(plugin->mixIndex), 0.0021f);
    ASSERT_EQ(draw(input, target), ffgl::kSuccess);
    ASSERT_EQ(draw(input, target), ffgl::kSuccess);
    // Two frames were rendered after the bypass but only the first resets the look, so its history
    // restarts once and is then kept.
    EXPECT_EQ(recorder->resets, 1);
    EXPECT_EQ(recorder->contexts.size(), 2u);
    EXPECT_EQ(recorder->contexts[0].frame, 3) << "bypassed frames count";
}

// The order matters: Input Alpha first creates the mask target, so that Whole Frame has one to
// release. In Whole Frame the look still gets a valid texture, the shared white mask, with
// personMask off.
TEST_F(PluginFrames, PersonModesChooseTheMask) {
    testenv::InputTexture input(64, 36, testenv::solid(64, 36, {50, 50, 50, 255}));
    testenv::HostTarget target(64, 36);
    const auto person = static_cast<uint32_t>(plugin->personIndex);

    plugin->SetParamValue(person, 1.5f);  // rounds to 2, "Input Alpha"
    ASSERT_EQ(draw(input, target), ffgl::kSuccess);
    EXPECT_TRUE(recorder->contexts.back().personMask);
    EXPECT_EQ(recorder->contexts.back().maskTexture, plugin->subject.maskTarget.color.id);
    EXPECT_EQ(plugin->subject.maskTarget.color.width, 64);

    plugin->SetParamValue(person, 3.f);  // "Whole Frame"
    ASSERT_EQ(draw(input, target), ffgl::kSuccess);
    EXPECT_FALSE(recorder->contexts.back().personMask);
    EXPECT_EQ(recorder->contexts.back().maskTexture, plugin->subject.whiteMask.id);
    EXPECT_EQ(plugin->subject.maskTarget.fbo, 0u);
}

// The clock is untouched, so the refusal comes before any timing. The fixture's TearDown then
// tears down a second time, which has to be harmless.
TEST_F(PluginFrames, DrawAfterTearDownFailsAtOnce) {
    testenv::InputTexture input(8, 8, testenv::solid(8, 8, {0, 0, 0, 255}));
    testenv::HostTarget target(64, 36);
    plugin->TearDownGL();
    EXPECT_EQ(draw(input, target), ffgl::kFailure);
    EXPECT_LT(plugin->clock.lastClock, 0.0);
}

// A phase is wrapped into one bar, so -0.25 becomes 0.75. In the second call both values are
// refused and the old ones stay; had 10000000 been wrapped instead, the phase would read 0.
TEST_F(PluginFrames, SetBeatKeepsValidValuesOnly) {
    plugin->SetBeat(128.f, -0.25f);
    EXPECT_EQ(plugin->bpm, 128.f);
    EXPECT_FLOAT_EQ(plugin->barPhase, 0.75f);
    plugin->SetBeat(0.f, 10000000.f);
    EXPECT_EQ(plugin->bpm, 128.f);
    EXPECT_FLOAT_EQ(plugin->barPhase, 0.75f);
}

TEST(PluginTeardown, ReleasesEveryGlObjectItMade) {
    REQUIRE_GL();
    using fx::GlKind;
    const GlKind kinds[] = {GlKind::Texture, GlKind::Framebuffer, GlKind::Program, GlKind::VertexArray};
    int before[4];
    // Counts are compared with this baseline, not with zero, because other live objects may exist.
    // The plugin, input and target below live in an inner scope, so they are gone before the
    // second count.
    for (int i = 0; i < 4; ++i) before[i] = fx::liveGlObjects(kinds[i]);
    {
        FxPlugin plugin;
        const ffgl::ViewportRecord vp{0, 0, 32, 18};
        for (int round = 0; round < 2; ++round) {  // set up twice: no leak
            ASSERT_EQ(plugin.SetUpGL(&vp), ffgl::kSuccess);
            testenv::InputTexture input(32, 18, testenv::solid(32, 18, {9, 9, 9, 255}));
            testenv::HostTarget target(32, 18);
            testenv::FrameRecordFor frame(input, target);
            // Parameter 10 is the person mode and 2 selects Input Alpha, which makes the plugin
            // allocate its mask target, so that release is covered too.
            plugin.SetParamValue(10, 2.f);
            ASSERT_EQ(plugin.DrawFrame(&frame.record), ffgl::kSuccess);
            plugin.TearDownGL();
            // Repeated on purpose: a second teardown must find nothing left to release.
            plugin.TearDownGL();
        }
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(fx::liveGlObjects(kinds[i]), before[i]) << "kind " << i;
}

TEST(PluginSetUp, FailedLookInitIsLoggedAndCleanedUp) {
    REQUIRE_GL();
    // Capturing has to start before SetUpGL, which writes the line checked below.
    testenv::captureLog();
    struct FailingEffect : RecordingEffect {
        bool init() override { return false; }
    };
    FxPlugin plugin;
    plugin.effect.reset(new FailingEffect());
    const ffgl::ViewportRecord vp{0, 0, 16, 16};
    // The look's failed init must fail the whole set-up, be the last thing logged and leave
    // glReady false. The closing TearDownGL shows that teardown is allowed after a failed set-up.
    EXPECT_EQ(plugin.SetUpGL(&vp), ffgl::kFailure);
    ASSERT_FALSE(testenv::loggedLines().empty());
    EXPECT_EQ(testenv::loggedLines().back(), testenv::logText(fx::LogLine::kGlInitFailed, "Zorv FX Pinprint"));
    EXPECT_FALSE(plugin.glReady);
    plugin.TearDownGL();
}

}  // namespace
