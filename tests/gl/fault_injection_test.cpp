// The failure paths of the GL layer, the analyser and its worker, forced
// through the fault seams (fx/fault_injection.h) on a real context: each one
// logs what it should, leaves no GL object behind after the host's teardown,
// and the next frame is normal.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analysis/depth.h"
#include "analysis/lowblur.h"
#include "fx/fault_injection.h"
#include "fx/gl.h"
#include "fx/gl_resources.h"
#include "image_io.h"
#include "plugin/ffgl_kit.h"
#include "plugin/fx_plugin.h"
#include "plugin/log_queue.h"
#include "support/gl_frames.h"
#include "support/gl_test_env.h"
#include "support/prerequisites.h"
#include "support/wait.h"

namespace {

using namespace ffgl;
using fx::LogLine;
using fx::faults::Fault;

constexpr uint32_t kPersonParam = 10;
constexpr float kAiPerson = 1.f, kInputAlpha = 2.f;
constexpr auto kFramePause = std::chrono::milliseconds(35);
constexpr int kW = 96, kH = 54;

Value call(uint32_t code, const void* record, InstanceHandle instance) {
    return dispatch(code, fromPointer(const_cast<void*>(record)), instance);
}

using Counts = std::array<int, static_cast<size_t>(fx::GlKind::Count)>;
Counts liveCounts() {
    Counts counts{};
    for (size_t k = 0; k < counts.size(); ++k) counts[k] = fx::liveGlObjects(static_cast<fx::GlKind>(k));
    return counts;
}

// Lines as the host receives them, with the thread that delivered each.
struct Received {
    std::string line;
    std::thread::id thread;
};
std::mutex receivedLock;
std::vector<Received> received;
void receive(const char* line) {
    std::lock_guard<std::mutex> lock(receivedLock);
    received.push_back({line, std::this_thread::get_id()});
}
// Lines delivered so far; every one of them on this (the rendering) thread.
std::vector<std::string> deliveredLines() {
    fx::flushLog();
    std::lock_guard<std::mutex> lock(receivedLock);
    std::vector<std::string> out;
    for (const Received& r : received) {
        EXPECT_EQ(r.thread, std::this_thread::get_id()) << "delivered off the rendering thread: " << r.line;
        out.push_back(r.line);
    }
    return out;
}

class FaultInjection : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_GL();
        fx::processLog().setCallback(&receive);
        fx::flushLog();
        received.clear();
        const std::string path = testenv::mediaPath("anne_helene.jpg");
        if (path.empty()) SKIP_OR_FAIL_IN_CI() << "anne_helene.jpg not in the media folder";
        std::string error;
        ASSERT_TRUE(fxhost::loadImage(path, photo, error)) << error;
        input = std::make_unique<testenv::InputTexture>(photo.width, photo.height,
                                                        testenv::asRgba(fxhost::toGlPixels(photo)));
        target = std::make_unique<testenv::HostTarget>(kW, kH);
        frame = std::make_unique<testenv::FrameRecordFor>(*input, *target);
        baseline = liveCounts();
    }
    void TearDown() override {
        fx::faults::disarm();
        if (handle) call(kDeinstantiateGL, nullptr, handle);
        handle = nullptr;
        EXPECT_EQ(liveCounts(), baseline) << "GL objects left after the host's teardown";
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        fx::processLog().setCallback(nullptr);
        frame.reset();
        target.reset();
        input.reset();
    }

    bool create(float person) {
        const ViewportRecord viewport{0, 0, kW, kH};
        const Value made = call(kInstantiateGL, &viewport, nullptr);
        if (made.u32 == kFailure) return false;
        handle = made.pointer;
        const SetParamRecord record{kPersonParam, fromFloat(person)};
        return call(kSetParameter, &record, handle).u32 == kSuccess;
    }
    FxPlugin& plugin() { return *static_cast<FxPlugin*>(static_cast<CFFGLPlugin*>(handle)); }
    bool draw() { return call(kProcessOpenGL, &frame->record, handle).u32 == kSuccess; }
    std::vector<std::string> lines() { return deliveredLines(); }
    // After a recovered fault: the last frame's effect sampled the mask
    // target, and the host's teardown of the instance leaves nothing behind.
    void expectMaskTargetThenDestroy() {
        EXPECT_NE(plugin().subject.maskTarget.color.id, 0u);
        EXPECT_EQ(plugin().lastContext().maskTexture, plugin().subject.maskTarget.color.id);
        EXPECT_EQ(call(kDeinstantiateGL, nullptr, handle).u32, kSuccess);
        handle = nullptr;
        EXPECT_EQ(liveCounts(), baseline);
    }
    bool framesUntilAnalysed() {
        for (testenv::Wait wait("the first analysis result"); wait.more();) {
            EXPECT_TRUE(draw());
            if (plugin().subject.hasTakenOverResult()) return true;
            std::this_thread::sleep_for(kFramePause);
        }
        return false;
    }

    fxhost::Image photo;
    std::unique_ptr<testenv::InputTexture> input;
    std::unique_ptr<testenv::HostTarget> target;
    std::unique_ptr<testenv::FrameRecordFor> frame;
    InstanceHandle handle = nullptr;
    Counts baseline{};
};

// A shader the driver refuses: the instance is not created, the two lines of
// the failure say which pass and why, and the next creation works.
TEST_F(FaultInjection, ShaderThatFailsToCompile) {
    fx::faults::arm(Fault::kShaderCompile);
    EXPECT_FALSE(create(kAiPerson));
    EXPECT_EQ(handle, nullptr);
    const std::vector<std::string> logged = lines();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_TRUE(testenv::startsWith(logged[0], testenv::logText(LogLine::kShaderFailed, "copy", "vs", "")))
        << logged[0];
    EXPECT_EQ(logged[1], testenv::logText(LogLine::kGlInitFailed, "Zorv FX Pinprint"));
    EXPECT_EQ(liveCounts(), baseline);

    ASSERT_TRUE(create(kAiPerson));
    EXPECT_TRUE(draw());
}

// The mask target cannot be made (its framebuffer incomplete, or its texture
// without storage): that frame prints everyone as the person (the white
// mask) instead of sampling a texture without storage; the next frame makes
// the target and uses it.
TEST_F(FaultInjection, MaskTargetRefused) {
    const struct {
        const char* name;
        Fault fault;
        bool logsIncomplete;
    } cases[] = {{"framebuffer incomplete", Fault::kFramebufferIncomplete, true},
                 {"texture without storage", Fault::kTextureStorage, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        received.clear();
        ASSERT_TRUE(create(kInputAlpha));  // the mask target is the frame's first GL object
        fx::faults::arm(c.fault);
        ASSERT_TRUE(draw());
        EXPECT_EQ(plugin().subject.maskTarget.color.id, 0u) << "a refused target keeps no texture name";
        EXPECT_EQ(plugin().lastContext().maskTexture, plugin().subject.whiteMask.id);
        const std::vector<std::string> logged = lines();
        if (c.logsIncomplete) {
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_TRUE(testenv::startsWith(logged[0], "fbo incomplete 0x")) << logged[0];
        } else {
            EXPECT_TRUE(logged.empty()) << logged.front();
        }
        ASSERT_TRUE(draw());
        expectMaskTargetThenDestroy();
    }
}

// Read-backs that cannot be mapped are dropped without a word, frames go on,
// and once maps work again the analysis arrives.
TEST_F(FaultInjection, ReadbackMapFails) {
    ASSERT_TRUE(create(kAiPerson));
    fx::faults::arm(Fault::kBufferMap, 1000000);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(draw());
        std::this_thread::sleep_for(kFramePause);
    }
    EXPECT_FALSE(plugin().subject.hasTakenOverResult());
    EXPECT_TRUE(lines().empty());
    fx::faults::disarm();
    EXPECT_TRUE(framesUntilAnalysed());
    EXPECT_TRUE(lines().empty());
}

// The texture the worker's mask goes into cannot be made: the analysis
// arrives, but the effect gets the white mask (everyone the person) instead
// of a refined mask of texture 0 (nobody), and nothing is uploaded into
// texture 0. Once textures can be made again, the next result brings the mask.
// A square frame makes the analyser size that texture anew for the first
// result (init makes it at the wide analysis size).
TEST_F(FaultInjection, WorkerMaskTextureRefused) {
    constexpr int kSide = 64;
    const testenv::HostTarget square(kSide, kSide);
    const testenv::FrameRecordFor squareFrame(*input, square);
    const ViewportRecord viewport{0, 0, kSide, kSide};
    const Value made = call(kInstantiateGL, &viewport, nullptr);
    ASSERT_NE(made.u32, kFailure);
    handle = made.pointer;
    const SetParamRecord person{kPersonParam, fromFloat(kAiPerson)};
    ASSERT_EQ(call(kSetParameter, &person, handle).u32, kSuccess);
    const auto drawSquare = [&] { return call(kProcessOpenGL, &squareFrame.record, handle).u32 == kSuccess; };
    ASSERT_TRUE(drawSquare());  // every target of the frame path exists from here on
    ASSERT_NE(plugin().subject.maskTarget.color.id, 0u);

    fx::faults::arm(Fault::kTextureStorage, 1000000);
    for (testenv::Wait wait("the first analysis result"); !plugin().subject.hasTakenOverResult() && wait.more();) {
        ASSERT_TRUE(drawSquare());
        std::this_thread::sleep_for(kFramePause);
    }
    ASSERT_TRUE(plugin().subject.hasTakenOverResult());
    ASSERT_TRUE(drawSquare());
    EXPECT_EQ(plugin().subject.workerMask().id, 0u);
    EXPECT_EQ(plugin().lastContext().maskTexture, plugin().subject.whiteMask.id);
    EXPECT_NE(plugin().subject.whiteMask.id, 0u);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "an upload went to texture 0";
    EXPECT_TRUE(lines().empty());

    fx::faults::disarm();
    for (testenv::Wait wait("the worker's mask texture"); plugin().subject.workerMask().id == 0 && wait.more();) {
        ASSERT_TRUE(drawSquare());
        std::this_thread::sleep_for(kFramePause);
    }
    ASSERT_NE(plugin().subject.workerMask().id, 0u);
    ASSERT_TRUE(drawSquare());
    expectMaskTargetThenDestroy();
}

// Two instances analysing at once, two analyses that throw (on whichever
// workers run next): the frames are skipped and both instances are analysed
// afterwards; the line comes once per process, whichever worker reports it,
// and is delivered on the rendering thread.
TEST_F(FaultInjection, WorkerExceptionOnTwoInstances) {
    ASSERT_TRUE(create(kAiPerson));
    const InstanceHandle first = handle;
    ASSERT_TRUE(create(kAiPerson));
    const InstanceHandle second = handle;
    const auto analysed = [](InstanceHandle h) {
        return static_cast<FxPlugin*>(static_cast<CFFGLPlugin*>(h))->subject.hasTakenOverResult();
    };
    fx::Subject::forgetSkippedFrameReport();  // a repeated run expects the line again
    fx::faults::arm(Fault::kWorkerException, 2);
    for (testenv::Wait wait("an analysis result on both instances");
         !(analysed(first) && analysed(second)) && wait.more();) {
        for (InstanceHandle h : {first, second}) {
            handle = h;
            EXPECT_TRUE(draw());
        }
        std::this_thread::sleep_for(kFramePause);
    }
    EXPECT_TRUE(analysed(first) && analysed(second));
    EXPECT_FALSE(fx::faults::take(Fault::kWorkerException)) << "an armed exception was never thrown";
    EXPECT_EQ(lines(), std::vector<std::string>{testenv::logText(LogLine::kAnalysisFrameSkipped)});
    call(kDeinstantiateGL, nullptr, first);
    handle = second;  // the fixture's teardown destroys it
}

// The system refuses the analysis thread on two frames: each of them is drawn
// and says so on the rendering thread, the next frame starts the thread, and
// the analysis arrives.
TEST_F(FaultInjection, AnalysisThreadThatCannotStart) {
    ASSERT_TRUE(create(kAiPerson));
    const long long before = fx::faults::taken(Fault::kThreadStart);
    fx::faults::arm(Fault::kThreadStart, 2);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(draw());
        EXPECT_FALSE(plugin().subject.workerRunning()) << "frame " << i;
    }
    EXPECT_EQ(lines(), (std::vector<std::string>{"cannot start analysis thread", "cannot start analysis thread"}));
    EXPECT_EQ(fx::faults::taken(Fault::kThreadStart) - before, 2);
    EXPECT_TRUE(framesUntilAnalysed());
    EXPECT_TRUE(plugin().subject.workerRunning());
    EXPECT_EQ(lines().size(), 2u) << "a line after the thread started";
}

// Fences the GPU never seems to pass: frames go on, the three read-backs of
// the ring stay in flight and no further one is issued, nothing reaches the
// worker and nothing is said; once the fences pass, the analysis arrives.
TEST_F(FaultInjection, FencesThatDoNotSignal) {
    ASSERT_TRUE(create(kAiPerson));
    const long long before = fx::faults::taken(Fault::kFenceUnsignalled);
    fx::faults::arm(Fault::kFenceUnsignalled, 1000000);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(draw());
        std::this_thread::sleep_for(kFramePause);
    }
    for (int slot = 0; slot < 3; ++slot) EXPECT_TRUE(plugin().subject.slotInFlight(slot)) << "slot " << slot;
    EXPECT_FALSE(plugin().subject.hasTakenOverResult());
    EXPECT_GE(fx::faults::taken(Fault::kFenceUnsignalled) - before, 9) << "a frame that polled no fence";
    EXPECT_TRUE(lines().empty());
    fx::faults::disarm();
    EXPECT_TRUE(framesUntilAnalysed());
    EXPECT_TRUE(lines().empty());
}

// Each program the library links, failed by its pass name at its link and at
// its fragment shader's compile: the set-up of whatever owns it fails with the
// line of that step, then (for the plugin's programs) the set-up line, and
// nothing is left once the owner is released. The lines are written out here
// as a user reads them.
class ProgramFaults : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_GL();
        fx::processLog().setCallback(&receive);
        fx::flushLog();
        received.clear();
        baseline = liveCounts();
    }
    void TearDown() override {
        fx::faults::disarm();
        fx::processLog().setCallback(nullptr);
    }
    Counts baseline{};
};

enum class Owner { kPlugin, kLowBlur, kDepth };

// Sets up the owner (and releases it again); true when the set-up succeeded.
// `programs` gets the number of programs alive while it was set up.
bool setUpAndRelease(Owner owner, int& programs) {
    const auto programsNow = [] { return fx::liveGlObjects(fx::GlKind::Program); };
    const int before = programsNow();
    bool ok = false;
    switch (owner) {
    case Owner::kPlugin: {
        const ViewportRecord viewport{0, 0, kW, kH};
        const Value made = call(kInstantiateGL, &viewport, nullptr);
        ok = made.u32 != kFailure;
        programs = programsNow() - before;
        if (ok) {
            EXPECT_EQ(call(kDeinstantiateGL, nullptr, made.pointer).u32, kSuccess);
        }
        break;
    }
    case Owner::kLowBlur: {
        fx::LowBlur blur;
        ok = blur.init();
        programs = programsNow() - before;
        blur.release();
        break;
    }
    case Owner::kDepth: {
        fx::Depth depth;
        ok = depth.init();
        programs = programsNow() - before;
        depth.release();
        break;
    }
    }
    return ok;
}

TEST_F(ProgramFaults, EveryProgramFailsItsSetUpWithItsLine) {
    const struct {
        const char* pass;
        Owner owner;
        const char* linkLine;
        const char* compileLine;
    } cases[] = {
        {"copy", Owner::kPlugin, "program 'copy' link failed: injected failure",
         "shader 'copy' (fs) failed: injected failure"},
        {"Zorv FX Pinprint", Owner::kPlugin, "program 'Zorv FX Pinprint' link failed: injected failure",
         "shader 'Zorv FX Pinprint' (fs) failed: injected failure"},
        {"subject-down", Owner::kPlugin, "program 'subject-down' link failed: injected failure",
         "shader 'subject-down' (fs) failed: injected failure"},
        {"subject-refine", Owner::kPlugin, "program 'subject-refine' link failed: injected failure",
         "shader 'subject-refine' (fs) failed: injected failure"},
        {"subject-alpha", Owner::kPlugin, "program 'subject-alpha' link failed: injected failure",
         "shader 'subject-alpha' (fs) failed: injected failure"},
        {"lowblur-down", Owner::kLowBlur, "program 'lowblur-down' link failed: injected failure",
         "shader 'lowblur-down' (fs) failed: injected failure"},
        {"lowblur-blur", Owner::kLowBlur, "program 'lowblur-blur' link failed: injected failure",
         "shader 'lowblur-blur' (fs) failed: injected failure"},
        {"depth-down", Owner::kDepth, "program 'depth-down' link failed: injected failure",
         "shader 'depth-down' (fs) failed: injected failure"},
    };
    constexpr const char* kPluginSetUpFailed = "Zorv FX Pinprint: GL init failed";

    // The table names every program: a healthy set-up of each owner links
    // as many as it has rows.
    for (const Owner owner : {Owner::kPlugin, Owner::kLowBlur, Owner::kDepth}) {
        int rows = 0;
        for (const auto& c : cases) rows += c.owner == owner;
        int programs = 0;
        EXPECT_TRUE(setUpAndRelease(owner, programs));
        EXPECT_EQ(programs, rows) << "owner " << static_cast<int>(owner) << " links a program with no row here";
    }
    EXPECT_TRUE(deliveredLines().empty());

    for (const auto& c : cases) {
        const std::pair<fx::faults::ProgramStep, const char*> steps[] = {
            {fx::faults::ProgramStep::kLink, c.linkLine}, {fx::faults::ProgramStep::kFragmentCompile, c.compileLine}};
        for (const auto& [step, line] : steps) {
            SCOPED_TRACE(line);
            received.clear();
            fx::faults::armProgram(c.pass, step);
            int programs = 0;
            EXPECT_FALSE(setUpAndRelease(c.owner, programs)) << "a failed program reported as set up";
            std::vector<std::string> expected{line};
            if (c.owner == Owner::kPlugin) expected.emplace_back(kPluginSetUpFailed);
            EXPECT_EQ(deliveredLines(), expected);
            EXPECT_EQ(liveCounts(), baseline) << "GL objects left after a failed set-up";
            // The fault was spent on that one set-up: the next one works.
            received.clear();
            EXPECT_TRUE(setUpAndRelease(c.owner, programs));
            EXPECT_TRUE(deliveredLines().empty());
        }
    }
}

}  // namespace
