// Two instances in one process, each with its own analysis worker, on two
// different pictures: each mask is the one its instance would have alone.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fx/gl.h"
#include "image_io.h"
#include "plugin/ffgl_kit.h"
#include "plugin/fx_plugin.h"
#include "support/gl_frames.h"
#include "support/gl_test_env.h"
#include "support/prerequisites.h"
#include "support/wait.h"

namespace {

using namespace ffgl;

constexpr uint32_t kPersonParam = 10;
constexpr float kAiPerson = 1.f;
constexpr auto kFramePause = std::chrono::milliseconds(35);
constexpr int kW = 128, kH = 72;

Value call(uint32_t code, const void* record, InstanceHandle instance) {
    return dispatch(code, fromPointer(const_cast<void*>(record)), instance);
}

// One instance drawing one photograph into its own host target.
struct Stage {
    std::unique_ptr<testenv::InputTexture> input;
    std::unique_ptr<testenv::HostTarget> target;
    std::unique_ptr<testenv::FrameRecordFor> frame;
    InstanceHandle handle = nullptr;

    bool open(const fxhost::Image& photo) {
        input = std::make_unique<testenv::InputTexture>(photo.width, photo.height,
                                                        testenv::asRgba(fxhost::toGlPixels(photo)));
        target = std::make_unique<testenv::HostTarget>(kW, kH);
        frame = std::make_unique<testenv::FrameRecordFor>(*input, *target);
        const ViewportRecord viewport{0, 0, kW, kH};
        const Value made = call(kInstantiateGL, &viewport, nullptr);
        if (made.u32 == kFailure) return false;
        handle = made.pointer;
        const SetParamRecord person{kPersonParam, fromFloat(kAiPerson)};
        return call(kSetParameter, &person, handle).u32 == kSuccess;
    }
    FxPlugin& plugin() const { return *static_cast<FxPlugin*>(static_cast<CFFGLPlugin*>(handle)); }
    bool draw() const { return call(kProcessOpenGL, &frame->record, handle).u32 == kSuccess; }
    bool analysed() const { return plugin().subject.hasTakenOverResult(); }
    // The full-frame person mask the look samples, rows bottom-up.
    std::vector<uint8_t> mask() const {
        const fx::RenderTarget& t = plugin().subject.maskTarget;
        return testenv::readRed(t.fbo, t.color.width, t.color.height);
    }
    void close() {
        if (handle) call(kDeinstantiateGL, nullptr, handle);
        handle = nullptr;
    }
};

// Frames on all stages, interleaved as a host with two layers draws them,
// until the stage has taken over its first analysis; returns that mask.
std::vector<uint8_t> firstMask(std::vector<Stage*> stages, Stage& of) {
    for (testenv::Wait wait("the first analysis result"); wait.more();) {
        for (Stage* s : stages) {
            if (!s->analysed()) {
                EXPECT_TRUE(s->draw());
            }
        }
        if (of.analysed()) return of.mask();
        std::this_thread::sleep_for(kFramePause);
    }
    return {};
}

TEST(TwoInstances, EachMaskIsItsOwn) {
    REQUIRE_GL();
    const std::string personPath = testenv::mediaPath("anne_helene.jpg");
    const std::string otherPath = testenv::mediaPath("messi5.jpg");
    if (personPath.empty() || otherPath.empty()) SKIP_OR_FAIL_IN_CI() << "photographs not in the media folder";
    fxhost::Image person, other;
    std::string error;
    ASSERT_TRUE(fxhost::loadImage(personPath, person, error)) << error;
    ASSERT_TRUE(fxhost::loadImage(otherPath, other, error)) << error;

    // Alone: the first analysis of each picture (later ones are smoothed
    // against earlier ones, the first is not).
    std::vector<uint8_t> aloneA, aloneB;
    {
        Stage a;
        ASSERT_TRUE(a.open(person));
        aloneA = firstMask({&a}, a);
        a.close();
        Stage b;
        ASSERT_TRUE(b.open(other));
        aloneB = firstMask({&b}, b);
        b.close();
    }
    ASSERT_FALSE(aloneA.empty());
    ASSERT_EQ(aloneA.size(), aloneB.size());
    ASSERT_NE(aloneA, aloneB) << "the two pictures must give different masks for this test to mean anything";

    // Together, frames interleaved, both workers running at once.
    Stage a, b;
    ASSERT_TRUE(a.open(person));
    ASSERT_TRUE(b.open(other));
    const std::vector<uint8_t> togetherA = firstMask({&a, &b}, a);
    const std::vector<uint8_t> togetherB = firstMask({&a, &b}, b);
    EXPECT_NE(&a.plugin().subject, &b.plugin().subject);
    EXPECT_TRUE(a.plugin().subject.workerRunning() && b.plugin().subject.workerRunning());
    EXPECT_EQ(togetherA, aloneA) << "instance A's mask differs from A alone";
    EXPECT_EQ(togetherB, aloneB) << "instance B's mask differs from B alone";
    a.close();
    b.close();
}

}  // namespace
