// The rendering thread never waits for the GPU or the driver: the GL calls of
// frames in every person mode, across mode switches, at Mix 0, and of the
// depth and low-blur analysers, recorded call by call (gl_trace.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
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
#include "plugin/checked_inputs.h"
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
        pixels = testenv::asRgba(fxhost::toGlPixels(photo));
        input = std::make_unique<testenv::InputTexture>(photo.width, photo.height, pixels);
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
        ASSERT_NO_FATAL_FAILURE(makeInstance());
    }
    // The instance's creation is a window of its own: it may query the
    // driver, never wait for it.
    void makeInstance() {
        const ViewportRecord viewport{0, 0, kWidth, kHeight};
        gltrace::start(false);
        handle = call(kInstantiateGL, &viewport, nullptr).pointer;
        creation = gltrace::stop();
        ASSERT_NE(fromPointer(handle).u32, kFailure);
        EXPECT_NO_STALLS(creation, "creation");
        drawn = position = 0;
    }
    void TearDown() override {
        destroyInstance();
        turn.clear();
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
    // One frame as the host hands it over: the next of `turn` (code 23 with
    // its size first, when there are several), or `frame` at the fixture's
    // size. The result of code 17.
    uint32_t drawNext() {
        const HostFrame next = turn.empty() ? HostFrame{{0, 0, kWidth, kHeight}, &frame->record} : turn[nextInTurn()];
        ++drawn;
        if (!(repeatSometimes && drawn % kRepeatEvery == 0)) ++position;
        if (turn.size() > 1 && call(kResize, &next.size, handle).u32 != kSuccess) return kFailure;
        return call(kProcessOpenGL, next.record, handle).u32;
    }
    // The entry of `turn` the next frame hands over.
    size_t nextInTurn() const { return turn.empty() ? 0 : static_cast<size_t>(position) % turn.size(); }
    void draw() {
        ASSERT_EQ(drawNext(), kSuccess) << "frame " << drawn - 1;
        if (paced) std::this_thread::sleep_for(kFramePause);  // the host's swap and vsync
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) ASSERT_NO_FATAL_FAILURE(draw());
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

    struct HostFrame {
        ViewportRecord size;
        const FrameRecord* record;
    };
    std::vector<HostFrame> turn;  // what the host hands over in turn; empty: `frame`
    long drawn = 0;               // frames handed to this instance
    long position = 0;            // frames that moved on in `turn`
    // Every kRepeatEvery-th frame hands over the same as the one before, as a
    // host that skips a frame of its preview does. When the analysis takes
    // every other frame, a strict alternation of two sizes would otherwise
    // put every submission on the frames of one size.
    static constexpr long kRepeatEvery = 7;
    bool repeatSometimes = false;
    bool paced = true;  // frames a little under 30 fps apart; else one after the other

    fxhost::Image photo;
    std::vector<testenv::Rgba> pixels;  // the photo as texels, rows bottom-up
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

// ---- what hosts hand over: pooled textures, one instance at several sizes ----

// What one recorded frame gave: code 17's answer, and how often it asked the
// driver whether the host's name is a texture.
struct CheckedFrame {
    uint32_t answer;
    long asked;
};

// Hosts hand over textures from a pool, or ping-pong between two: the record
// names another texture from one frame to the next, at one size or at
// several. Once each has been handed over, no frame asks the driver about it,
// in any person mode or at Mix 0.
TEST_F(FrameTrace, PooledInputTexturesAreNotAskedAboutOnSteadyFrames) {
    const struct {
        const char* name;
        int textures;
        bool sizes;  // each in a texture of another hardware size
    } rows[] = {{"two in turn", 2, false},
                {"three of different sizes in turn", 3, true},
                {"eight in turn", 8, false},
                {"eight of different sizes in turn", 8, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        paced = &row == rows;  // the others one frame after the other, for time
        std::vector<std::unique_ptr<testenv::InputTexture>> pool;
        std::vector<std::unique_ptr<testenv::FrameRecordFor>> records;
        for (int i = 0; i < row.textures; ++i) {
            const int pad = row.sizes ? 8 * i : 0;  // the picture in the lower left of a larger texture
            pool.push_back(std::make_unique<testenv::InputTexture>(photo.width, photo.height, pixels, photo.width + pad,
                                                                   photo.height + pad));
            records.push_back(std::make_unique<testenv::FrameRecordFor>(*pool.back(), *target));
            turn.push_back({{0, 0, kWidth, kHeight}, &records.back()->record});
        }
        const int recorded = 2 * row.textures;  // every texture twice
        for (int mode = 0; mode < 4; ++mode) {
            set(kPersonParam, static_cast<float>(mode));
            warmUp(mode);
            frames(row.textures);
            const gltrace::Window w = record(recorded, true);
            EXPECT_NO_STALLS(w, kModeNames[mode]);
            EXPECT_EQ(calls(w, "glIsTexture"), 0) << kModeNames[mode];
        }
        set(kMixParam, 0.f);
        frames(row.textures);
        const gltrace::Window bypass = record(recorded, true);
        EXPECT_NO_STALLS(bypass, "Mix 0");
        set(kMixParam, 1.f);
        turn.clear();
    }
}

// What the check of the host's texture still catches with a pool: a record
// that names no texture is refused at once; a name that comes back with
// another hardware size (the host made a texture again under that name), or
// after a long absence (the host may have done so meanwhile), is asked about
// again: refused once the host deleted it, accepted and no longer asked about
// while it is a texture. What it cannot catch, a name deleted and handed over
// on the very next frames with the same sizes, would take a query on every
// frame.
TEST_F(FrameTrace, InputCheckAsksAgainAboutChangedAndReturningNames) {
    testenv::InputTexture a(photo.width, photo.height, pixels), b(photo.width, photo.height, pixels);
    testenv::FrameRecordFor frameA(a, *target), frameB(b, *target);
    turn = {{{0, 0, kWidth, kHeight}, &frameA.record}, {{0, 0, kWidth, kHeight}, &frameB.record}};
    set(kPersonParam, 3.f);  // the check comes before the mode: the quickest frames
    warmUp(3);
    const auto once = [&](const TextureRecord& texture) {
        TextureRecord copy = texture;
        TextureRecord* inputs[1] = {&copy};
        const FrameRecord record{1, inputs, target->fbo};
        gltrace::start(false);
        const uint32_t answer = call(kProcessOpenGL, &record, handle).u32;
        return CheckedFrame{answer, calls(gltrace::stop(), "glIsTexture")};
    };
    const auto steadyPool = [&](const char* what) {
        frames(2);
        const gltrace::Window w = record(4, true);
        EXPECT_NO_STALLS(w, what);
    };
    const auto expectFrame = [](CheckedFrame got, uint32_t answer, long asked, const char* what) {
        EXPECT_EQ(got.answer, answer) << what;
        EXPECT_EQ(got.asked, asked) << what;
    };

    TextureRecord noTexture = a.record;
    noTexture.handle = 987654;
    expectFrame(once(noTexture), kFailure, 1, "a name that is no texture");
    expectFrame(once(noTexture), kFailure, 1, "the same name again: a refusal is not remembered");
    steadyPool("the pool after a refused name");

    TextureRecord grown = b.record;  // b's name, in a texture of another hardware size
    grown.hardwareWidth += 16;
    expectFrame(once(grown), kSuccess, 1, "a name with another hardware size");
    expectFrame(once(grown), kSuccess, 0, "the same record again");
    expectFrame(once(b.record), kSuccess, 1, "its first hardware size back");
    steadyPool("the pool after a name changed size");

    const auto onlyA = [&](uint64_t n) {
        for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(once(a.record).answer, kSuccess);
    };
    onlyA(CheckedInputs::kForgetAfterFrames - 1);
    expectFrame(once(b.record), kSuccess, 0, "a name back within the frames it is remembered for");
    onlyA(CheckedInputs::kForgetAfterFrames);
    expectFrame(once(b.record), kSuccess, 1, "a name back after a long absence");

    glDeleteTextures(1, &b.id);  // the host deleted it; the name stays in its record
    onlyA(CheckedInputs::kForgetAfterFrames);
    expectFrame(once(b.record), kFailure, 1, "a deleted name back after a long absence");
    grown = a.record;
    glDeleteTextures(1, &a.id);
    grown.hardwareHeight += 16;
    expectFrame(once(grown), kFailure, 1, "a deleted name with another hardware size");
    turn.clear();
}

using Picture = std::vector<testenv::Rgba>;
bool samePicture(const Picture& a, const Picture& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(testenv::Rgba)) == 0;
}

// The sizes of one instance in turn, as the host draws them: each into a host
// framebuffer of its own.
struct SizeRow {
    const char* name;
    std::vector<std::pair<int, int>> sizes;
    int analysisHeight;  // of the largest size: 144 at 1.3 or wider, else 256
};
const SizeRow kSizeRows[] = {
    {"two sizes of one shape", {{160, 90}, {120, 90}}, 144},
    {"16:9 and square", {{160, 90}, {90, 90}}, 144},
    {"16:9 and a larger square", {{160, 90}, {160, 160}}, 256},
    {"three sizes, 16:9, square and 4:3", {{160, 90}, {90, 90}, {120, 90}}, 144},
};

class SizesInTurn : public FrameTrace {
protected:
    void hostAt(const SizeRow& row) {
        turn.clear();
        records.clear();
        targets.clear();
        for (const auto& [w, h] : row.sizes) {
            targets.push_back(std::make_unique<testenv::HostTarget>(w, h));
            repeatSometimes = true;
            records.push_back(std::make_unique<testenv::FrameRecordFor>(*input, *targets.back()));
            turn.push_back({{0, 0, static_cast<uint32_t>(w), static_cast<uint32_t>(h)}, &records.back()->record});
        }
    }
    // Frames until the analysis has delivered at the shape of the row's
    // largest size and every size has been drawn.
    void warmUpAt(const SizeRow& row) {
        const fx::Subject& subject = plugin().subject;
        for (testenv::Wait wait(std::string(row.name) + ": the analysis at its shape"); wait.more();) {
            ASSERT_NO_FATAL_FAILURE(draw());
            if (drawn >= 2 * static_cast<long>(turn.size()) && subject.hasTakenOverResult() &&
                subject.analysisImage().color.height == row.analysisHeight &&
                subject.workerMask().height == row.analysisHeight)
                return;
        }
    }
    // Draws one frame; true when it submitted a frame for analysis.
    bool drawSeeingSubmission() {
        const double before = plugin().subject.lastSubmission();
        draw();
        return plugin().subject.lastSubmission() != before;
    }

    std::vector<std::unique_ptr<testenv::HostTarget>> targets;
    std::vector<std::unique_ptr<testenv::FrameRecordFor>> records;
};

// A host that draws the clip at several sizes in turn, code 23 before each
// frame (a preview and an output; a 16:9 clip and a square output): once
// every size has been drawn and the analysis delivers, frames make no GL
// object and ask the driver nothing, whichever size's frames the analysis
// submissions land on, also with sizes on both sides of the wide-analysis
// line. Each size keeps its person mask; "Whole Frame" releases them all, the
// teardown everything.
TEST_F(SizesInTurn, MakeNothingOnceWarm) {
    bool first = true;
    for (const SizeRow& row : kSizeRows) {
        SCOPED_TRACE(row.name);
        if (!first) {
            destroyInstance();
            ASSERT_NO_FATAL_FAILURE(makeInstance());
        }
        first = false;
        hostAt(row);
        set(kPersonParam, 1.f);
        ASSERT_NO_FATAL_FAILURE(warmUpAt(row));
        // Recorded until submissions have landed on frames of every size.
        std::vector<int> submitted(turn.size(), 0);
        gltrace::start(true);
        int n = 0;
        for (testenv::Wait wait("analysis submissions on frames of every size");
             (n < kRecorded || std::count(submitted.begin(), submitted.end(), 0) > 0) && wait.more(); ++n) {
            const size_t s = nextInTurn();
            if (drawSeeingSubmission()) ++submitted[s];
        }
        const gltrace::Window w = gltrace::stop();
        EXPECT_NO_STALLS(w, row.name);
        report(row.name, w, n);

        const int framebuffers = fx::liveGlObjects(fx::GlKind::Framebuffer);
        EXPECT_GE(framebuffers, 1 + static_cast<int>(turn.size())) << "an analysis image and a mask per size";
        set(kPersonParam, 3.f);
        frames(static_cast<int>(turn.size()));
        EXPECT_EQ(fx::liveGlObjects(fx::GlKind::Framebuffer), 1) << "Whole Frame keeps the analysis image only";
        set(kPersonParam, 1.f);
        frames(static_cast<int>(turn.size()));
        destroyInstance();
        for (int k = 0; k < static_cast<int>(fx::GlKind::Count); ++k)
            EXPECT_EQ(fx::liveGlObjects(static_cast<fx::GlKind>(k)), 0) << "GL kind " << k << " after the teardown";
    }
}

// Each size of one instance prints one picture, whichever size's frames the
// analysis submissions land on: the analysis is made at the shape of the
// largest size, and every size prints from that one result. So the largest
// size prints what it prints alone, and every size prints what an instance
// that has just drawn the largest size alone prints at that size: the
// reference is one frame of each size drawn after the largest alone has
// settled. (A size of the other shape thus differs from what it prints
// alone: that one would be analysed at its own shape.)
TEST_F(SizesInTurn, EachSizePrintsOnePictureWhicheverFrameSubmits) {
    constexpr int kStable = 8;  // prints in a row that make a settled picture
    const struct {
        size_t row;
        size_t largest;
    } cases[] = {{1, 0}, {2, 1}, {3, 0}};
    for (const auto& c : cases) {
        const SizeRow& row = kSizeRows[c.row];
        SCOPED_TRACE(row.name);
        destroyInstance();
        ASSERT_NO_FATAL_FAILURE(makeInstance());
        hostAt(row);
        const size_t sizes = turn.size();
        const std::vector<HostFrame> all = turn;
        set(kPersonParam, 1.f);

        // The reference: the largest size alone until settled, then one frame of each size.
        turn = {all[c.largest]};
        ASSERT_EQ(call(kResize, &all[c.largest].size, handle).u32, kSuccess);
        std::vector<Picture> reference(sizes);
        {
            Picture last = targets[c.largest]->read();
            int same = 0;
            bool changed = false;
            for (testenv::Wait wait("the largest size alone to settle"); same < kStable && wait.more();) {
                ASSERT_NO_FATAL_FAILURE(draw());
                const Picture now = targets[c.largest]->read();
                changed = changed || plugin().subject.hasTakenOverResult();
                same = changed && samePicture(now, last) ? same + 1 : 0;
                last = now;
            }
            reference[c.largest] = last;
            for (size_t s = 0; s < sizes; ++s) {
                if (s == c.largest) continue;
                ASSERT_EQ(call(kResize, &all[s].size, handle).u32, kSuccess);
                ASSERT_EQ(call(kProcessOpenGL, all[s].record, handle).u32, kSuccess);
                reference[s] = targets[s]->read();
            }
        }

        // The sizes in turn in a fresh instance, until each prints one picture.
        destroyInstance();
        ASSERT_NO_FATAL_FAILURE(makeInstance());
        turn = all;
        set(kPersonParam, 1.f);
        std::vector<Picture> last(sizes);
        std::vector<int> same(sizes, 0);
        for (testenv::Wait wait("every size to settle");
             std::count_if(same.begin(), same.end(), [](int n) { return n >= kStable; }) < static_cast<long>(sizes) &&
             wait.more();) {
            const size_t s = nextInTurn();
            ASSERT_NO_FATAL_FAILURE(draw());
            Picture now = targets[s]->read();
            same[s] = plugin().subject.hasTakenOverResult() && samePicture(now, last[s]) ? same[s] + 1 : 0;
            last[s] = std::move(now);
        }
        // Then every frame is that picture, while submissions land on frames of every size.
        std::vector<int> submitted(sizes, 0);
        int n = 0;
        for (testenv::Wait wait("analysis submissions on frames of every size");
             (n < 4 * kStable || std::count_if(submitted.begin(), submitted.end(), [](int k) { return k < 2; }) > 0) &&
             wait.more();
             ++n) {
            const size_t s = nextInTurn();
            if (drawSeeingSubmission()) ++submitted[s];
            const Picture now = targets[s]->read();
            size_t differ = 0, firstAt = 0;
            int most = 0;
            for (size_t i = 0; i < now.size(); ++i) {
                const testenv::Rgba p = now[i], q = reference[s][i];
                const int d =
                    std::max({std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b), std::abs(p.a - q.a)});
                most = std::max(most, d);
                if (d != 0 && differ++ == 0) firstAt = i;
            }
            const auto [w, h] = row.sizes[s];
            ASSERT_EQ(differ, 0u) << "frame " << n << ", " << w << " x " << h << ": " << differ << " of " << now.size()
                                  << " pixels differ from the reference, by up to " << most << ", the first at ("
                                  << firstAt % size_t(w) << ", " << firstAt / size_t(w) << ")";
        }
    }
}

}  // namespace
