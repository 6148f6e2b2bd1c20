// The rendering thread never waits for the GPU or the driver: the GL calls of
// frames in every person mode, across mode switches, at Mix 0, and of the
// depth and low-blur analysers, recorded call by call (gl_trace.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "analysis/depth.h"
#include "analysis/lowblur.h"
#include "fx/effect.h"
#include "fx/fault_injection.h"
#include "fx/gl.h"
#include "fx/gl_resources.h"
#include "gl_trace.h"
#include "image_io.h"
#include "plugin/ffgl_kit.h"
#include "plugin/fx_plugin.h"
#include "support/gl_frames.h"
#include "support/gl_test_env.h"
#include "support/prerequisites.h"
#include "support/wait.h"

namespace {

using namespace ffgl;

constexpr uint32_t kMixParam = 9;
constexpr uint32_t kPersonParam = 10;
constexpr int kWidth = 160, kHeight = 90;
constexpr auto kFramePause = std::chrono::milliseconds(35);  // frames at a little under 30 fps
constexpr int kRecorded = 12;

const char* const kModeNames[] = {"Auto", "AI Person", "Input Alpha", "Whole Frame"};

Value call(uint32_t code, const void* record, InstanceHandle instance) {
    return dispatch(code, fromPointer(const_cast<void*>(record)), instance);
}

std::string describe(const gltrace::Window& w) {
    std::string text;
    for (size_t k = 0; k < w.counts.size(); ++k)
        if (w.counts[k])
            text += std::string(gltrace::kindName(static_cast<gltrace::Kind>(k))) + " " + std::to_string(w.counts[k]) +
                    ", ";
    return text;
}

long calls(const gltrace::Window& w, const char* name) { return w.byName.count(name) ? w.byName.at(name) : 0; }

// Per-frame averages by kind (totals for one frame), for the record.
void report(const char* what, const gltrace::Window& w, int frames) {
    std::printf("[ gl calls ] %-28s", what);
    for (size_t k = 0; k < w.counts.size(); ++k)
        if (w.counts[k])
            std::printf(" %s %.1f", gltrace::kindName(static_cast<gltrace::Kind>(k)),
                        static_cast<double>(w.counts[k]) / frames);
    std::printf(frames > 1 ? "  (per frame)\n" : "\n");
    for (const auto& [name, n] : w.queries) std::printf("[ queries  ]   %s %ld\n", name.c_str(), n);
}

#define EXPECT_NO_STALLS(window, what) \
    for (const std::string& v : (window).violations) ADD_FAILURE() << (what) << ": " << v

class FrameTrace : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_GL();
        const std::string path = testenv::mediaPath("messi5.jpg");
        if (path.empty()) SKIP_OR_FAIL_IN_CI() << "messi5.jpg not in the media folder";
        std::string error;
        ASSERT_TRUE(fxhost::loadImage(path, photo, error)) << error;
        input = std::make_unique<testenv::InputTexture>(photo.width, photo.height,
                                                        testenv::asRgba(fxhost::toGlPixels(photo)));
        target = std::make_unique<testenv::HostTarget>(kWidth, kHeight);
        frame = std::make_unique<testenv::FrameRecordFor>(*input, *target);
        // The plugin loads GL's entry points at its first instance in the
        // process (glewInit, which would put back every pointer the recorder
        // swapped): that one is made and destroyed before the recorder goes in.
        const ViewportRecord viewport{0, 0, kWidth, kHeight};
        static bool entryPointsLoaded = false;
        if (!entryPointsLoaded) {
            const InstanceHandle first = call(kInstantiateGL, &viewport, nullptr).pointer;
            ASSERT_NE(fromPointer(first).u32, kFailure);
            ASSERT_EQ(call(kDeinstantiateGL, nullptr, first).u32, kSuccess);
            entryPointsLoaded = true;
        }
        gltrace::install();
        // The instance's creation is a window of its own: it may query the
        // driver, never wait for it.
        gltrace::start(false);
        handle = call(kInstantiateGL, &viewport, nullptr).pointer;
        creation = gltrace::stop();
        ASSERT_NE(fromPointer(handle).u32, kFailure);
        EXPECT_NO_STALLS(creation, "creation");
    }
    void TearDown() override {
        destroyInstance();
        frame.reset();
        target.reset();
        input.reset();
    }

    // The instance's teardown, recorded like its creation; once.
    void destroyInstance() {
        if (!handle) return;
        gltrace::start(false);
        EXPECT_EQ(call(kDeinstantiateGL, nullptr, handle).u32, kSuccess);
        teardown = gltrace::stop();
        handle = nullptr;
        EXPECT_NO_STALLS(teardown, "teardown");
    }

    FxPlugin& plugin() { return *static_cast<FxPlugin*>(static_cast<CFFGLPlugin*>(handle)); }
    void set(uint32_t index, float value) {
        const SetParamRecord record{index, fromFloat(value)};
        ASSERT_EQ(call(kSetParameter, &record, handle).u32, kSuccess);
    }
    void draw() {
        ASSERT_EQ(call(kProcessOpenGL, &frame->record, handle).u32, kSuccess);
        std::this_thread::sleep_for(kFramePause);  // the host's swap and vsync
    }
    // Frames until the mode is settled: its targets made and, for the
    // network modes, the analysis running with results taken over.
    void warmUp(int mode) {
        const bool network = mode <= 1;
        testenv::Wait wait(std::string("mode ") + kModeNames[mode] + " to settle");
        for (int i = 0; wait.more(); ++i) {
            draw();
            if (i >= 3 && (!network || plugin().subject.hasTakenOverResult())) return;
        }
        FAIL() << "mode " << kModeNames[mode] << " did not settle";
    }
    // Call with every fence held: frames until nothing is on its way to a
    // result (no frame with the worker, no result waiting to be taken over).
    // From then on a result can only come from a read-back that completes.
    void drainAnalysis() {
        for (testenv::Wait wait("the analysis to drain"); plugin().subject.resultPending() && wait.more();) draw();
        ASSERT_FALSE(plugin().subject.resultPending()) << "the analysis did not drain";
    }
    gltrace::Window record(int frames, bool steady) {
        gltrace::start(steady);
        for (int i = 0; i < frames; ++i) draw();
        return gltrace::stop();
    }

    fxhost::Image photo;
    std::unique_ptr<testenv::InputTexture> input;
    std::unique_ptr<testenv::HostTarget> target;
    std::unique_ptr<testenv::FrameRecordFor> frame;
    InstanceHandle handle = nullptr;
    gltrace::Window creation;
    gltrace::Window teardown;
};

TEST_F(FrameTrace, SteadyFramesInEveryPersonModeNeverWait) {
    for (int mode = 0; mode < 4; ++mode) {
        set(kPersonParam, static_cast<float>(mode));
        warmUp(mode);
        const gltrace::Window w = record(kRecorded, true);
        EXPECT_NO_STALLS(w, kModeNames[mode]);
        report(kModeNames[mode], w, kRecorded);
        EXPECT_GT(w.counts[static_cast<size_t>(gltrace::Kind::Draw)], 0) << kModeNames[mode];
        if (mode <= 1) {
            // The analysis goes on: read-backs issued, fences polled, maps taken.
            EXPECT_GT(w.byName.count("glReadPixels") ? w.byName.at("glReadPixels") : 0, 0) << describe(w);
            EXPECT_GT(w.byName.count("glMapBufferRange") ? w.byName.at("glMapBufferRange") : 0, 0) << describe(w);
        }
    }
}

TEST_F(FrameTrace, ModeSwitchesAndMixZeroNeverWait) {
    for (int mode = 0; mode < 4; ++mode) {  // every mode's objects exist once
        set(kPersonParam, static_cast<float>(mode));
        warmUp(mode);
    }
    // Switching makes and releases mask targets, which asks the driver about
    // the new framebuffer: no waits, but queries are allowed here.
    gltrace::start(false);
    for (int i = 0; i < 16; ++i) {
        set(kPersonParam, static_cast<float>(i % 4));
        draw();
    }
    const gltrace::Window switches = gltrace::stop();
    EXPECT_NO_STALLS(switches, "mode switches");
    report("mode switch every frame", switches, 16);

    set(kPersonParam, 1.f);
    set(kMixParam, 0.f);
    draw();
    const gltrace::Window bypass = record(kRecorded, true);
    EXPECT_NO_STALLS(bypass, "Mix 0");
    report("Mix 0", bypass, kRecorded);
    EXPECT_EQ(bypass.counts[static_cast<size_t>(gltrace::Kind::Readback)], 0) << describe(bypass);
}

// Creation and teardown, with the analysis running and every mode's objects
// made: both windows see the instance's GL objects come and go (so they cover
// the calls that make and delete them), may query the driver (counted by
// name) and never wait for it. Every test checks its own instance's two
// windows the same way; this one prints them.
TEST_F(FrameTrace, CreationAndTeardownMayQueryButNeverWait) {
    for (int mode = 0; mode < 4; ++mode) {
        set(kPersonParam, static_cast<float>(mode));
        warmUp(mode);
    }
    set(kPersonParam, 1.f);
    warmUp(1);
    ASSERT_TRUE(plugin().subject.workerRunning());
    destroyInstance();
    report("creation", creation, 1);
    report("teardown", teardown, 1);
    EXPECT_GT(calls(creation, "glCreateProgram"), 0) << describe(creation);
    EXPECT_GT(calls(creation, "glGenTextures"), 0) << describe(creation);
    EXPECT_GT(calls(teardown, "glDeleteProgram"), 0) << describe(teardown);
    EXPECT_GT(calls(teardown, "glDeleteTextures"), 0) << describe(teardown);
    EXPECT_GT(calls(teardown, "glDeleteBuffers"), 0) << "the read-back ring's buffers: " << describe(teardown);
}

// A fence the GPU has not passed: the frames go on, and the buffer behind it
// is neither mapped nor written again until the fence is seen signalled.
TEST_F(FrameTrace, PendingFenceLeavesItsBufferAlone) {
    set(kPersonParam, 1.f);
    warmUp(1);
    plugin().subject.setFencePoll([](void*, int, void*) { return false; }, nullptr);
    ASSERT_NO_FATAL_FAILURE(drainAnalysis());  // the worker idle: every frame may submit into a free slot
    const gltrace::Window held = record(kRecorded, true);
    EXPECT_NO_STALLS(held, "fences held pending");
    EXPECT_EQ(held.byName.count("glMapBufferRange"), 0u) << describe(held);
    for (int slot = 0; slot < fx::Subject::kRingSize; ++slot) EXPECT_TRUE(plugin().subject.slotInFlight(slot));

    plugin().subject.setFencePoll(&fx::Readback::pollFenceNow, nullptr);
    const gltrace::Window released = record(kRecorded, true);
    EXPECT_NO_STALLS(released, "fences released");
    EXPECT_GT(released.byName.count("glMapBufferRange") ? released.byName.at("glMapBufferRange") : 0, 0);
}

// A GPU that passes each read-back's fence only some frames after it was
// made, as a loaded GPU does (llvmpipe has passed it by the first poll): every
// fence answers "not yet" for its first polls, or for as long as `hold` is
// set, and then whatever the real fence says.
struct SlowGpu {
    bool hold = false;
    int pendingPolls = 4;
    std::map<void*, int> polls;  // fences asked about and not yet passed
    size_t mostPending = 0;
};

bool slowPoll(void* context, int, void* fence) {
    auto* gpu = static_cast<SlowGpu*>(context);
    int& asked = gpu->polls[fence];
    gpu->mostPending = std::max(gpu->mostPending, gpu->polls.size());
    if (gpu->hold || ++asked <= gpu->pendingPolls) return false;
    if (!fx::Readback::pollFenceNow(nullptr, 0, fence)) return false;
    gpu->polls.erase(fence);
    return true;
}

// Fences held for a second, then passed a few frames late: frames go on, at
// most three read-backs are in flight, a buffer is mapped only after the real
// fence was seen passed (the recorder checks every map), no result is taken
// over without a completed read-back, and the analysis resumes once the
// fences pass. The hold is recorded only once the analysis has drained, so
// whatever the worker had before it cannot land inside, however fast or slow
// the worker runs.
TEST_F(FrameTrace, SlowFencesKeepTheRingAtThreeAndAnalysisResumes) {
    set(kPersonParam, 1.f);
    warmUp(1);
    SlowGpu gpu;
    gpu.hold = true;
    plugin().subject.setFencePoll(&slowPoll, &gpu);
    ASSERT_NO_FATAL_FAILURE(drainAnalysis());
    const gltrace::Window held = record(30, true);  // draw() fails the test on a refused frame
    EXPECT_NO_STALLS(held, "fences held");
    EXPECT_EQ(calls(held, "glMapBufferRange"), 0) << describe(held);
    EXPECT_EQ(calls(held, "glTexSubImage2D"), 0) << "no result without a completed read-back";
    EXPECT_LE(calls(held, "glReadPixels"), fx::Subject::kRingSize) << "new read-backs only into free slots";
    EXPECT_LE(fx::liveGlObjects(fx::GlKind::Fence), fx::Subject::kRingSize);
    for (int slot = 0; slot < fx::Subject::kRingSize; ++slot) EXPECT_TRUE(plugin().subject.slotInFlight(slot));

    // Frames until a new mask is taken over.
    gpu.hold = false;
    gltrace::start(true);
    for (testenv::Wait wait("a new mask once the fences pass");
         calls(gltrace::current(), "glTexSubImage2D") == 0 && wait.more();)
        draw();
    const gltrace::Window late = gltrace::stop();
    EXPECT_NO_STALLS(late, "fences passed late");
    EXPECT_GT(calls(late, "glMapBufferRange"), 0) << describe(late);
    EXPECT_GT(calls(late, "glTexSubImage2D"), 0) << "a new mask was taken over: the analysis resumed";
    EXPECT_LE(gpu.mostPending, static_cast<size_t>(fx::Subject::kRingSize));
    EXPECT_LE(fx::liveGlObjects(fx::GlKind::Fence), fx::Subject::kRingSize);
    plugin().subject.setFencePoll(&fx::Readback::pollFenceNow, nullptr);
}

// The recorder itself: one query more in one steady frame, made by the
// frame's own code, must be caught by name.
TEST_F(FrameTrace, RecorderCatchesOneExtraQueryInASteadyFrame) {
    set(kPersonParam, 3.f);
    warmUp(3);
    fx::faults::arm(fx::faults::Fault::kFrameQuery);
    const gltrace::Window w = record(3, true);
    fx::faults::disarm();
    ASSERT_EQ(w.violations.size(), 1u) << describe(w);
    EXPECT_EQ(w.violations[0], "glGetIntegerv queries the driver");
    EXPECT_EQ(w.queries.count("glGetIntegerv") ? w.queries.at("glGetIntegerv") : 0, 1);
}

// The analysers the look does not use, driven as a look would drive them.
TEST_F(FrameTrace, DepthAndLowBlurNeverWait) {
    fx::Depth depth;
    fx::LowBlur blur;
    ASSERT_TRUE(depth.init());
    ASSERT_TRUE(blur.init());
    fx::FrameContext context;
    context.width = kWidth;
    context.height = kHeight;
    context.inputTexture = input->id;
    context.maxUV[0] = context.maxUV[1] = 1.f;
    context.maskTexture = plugin().defaultMask.id;
    context.targetFramebuffer = target->fbo;
    const auto frames = [&](int n, double& time) {
        for (int i = 0; i < n; ++i, time += 0.035) {
            depth.update(input->id, 1.f, 1.f, time, target->fbo);
            blur.run(context, 4, 2.f, 2);
            std::this_thread::sleep_for(kFramePause);
        }
    };
    double time = 0.0;
    for (testenv::Wait wait("the first depth result"); !depth.valid && wait.more();) frames(1, time);
    frames(2, time);
    gltrace::start(true);
    frames(kRecorded, time);
    const gltrace::Window w = gltrace::stop();
    EXPECT_NO_STALLS(w, "depth and low blur");
    report("depth + low blur", w, kRecorded);
    depth.release();
    blur.release();
}

// Hosts call the parameter codes from their interface code, with no context
// current: none of them may make a GL call, whatever the state of the
// instance (after frames, with the analysis running).
TEST_F(FrameTrace, ParameterCodesMakeNoGlCall) {
    set(kPersonParam, 1.f);
    warmUp(1);
    gltrace::start(false);
    for (uint32_t index = 0; index < 12; ++index) {
        const SetParamRecord value{index, fromFloat(0.5f)};
        call(kSetParameter, &value, handle);                     // 8
        dispatch(kGetParameter, fromU32(index), handle);         // 9
        dispatch(kGetParameterDisplay, fromU32(index), handle);  // 7
        char buffer[16];
        const StringRecord text{index, buffer, sizeof buffer};
        call(kGetParameterGroup, &text, nullptr);                   // 50
        call(kGetParameterDisplayName, &text, handle);              // 51
        dispatch(kGetParameterVisibility, fromU32(index), handle);  // 45
    }
    ParamEventRecord events[4] = {};
    ParamEventsRecord poll{4, events};
    call(kGetParameterEvents, &poll, handle);  // 46
    const gltrace::Window w = gltrace::stop();
    EXPECT_TRUE(w.byName.empty()) << "GL calls in parameter codes: " << describe(w)
                                  << (w.byName.empty() ? "" : w.byName.begin()->first);
}

// A host that draws the clip at two sizes (a preview and an output), with
// code 23 before each frame: once both sizes have been drawn, switching makes
// no GL object and asks the driver nothing (each size keeps its mask target).
TEST_F(FrameTrace, AlternatingSizesMakeNothingOnceWarm) {
    const ViewportRecord sizes[2] = {{0, 0, kWidth, kHeight}, {0, 0, kWidth * 3 / 4, kHeight}};
    const auto frames = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(call(kResize, &sizes[i % 2], handle).u32, kSuccess);
            draw();
        }
    };
    set(kPersonParam, 1.f);
    warmUp(1);
    frames(4);
    gltrace::start(true);
    frames(kRecorded);
    const gltrace::Window w = gltrace::stop();
    EXPECT_NO_STALLS(w, "sizes alternating");
    report("sizes alternating", w, kRecorded);
}

}  // namespace
