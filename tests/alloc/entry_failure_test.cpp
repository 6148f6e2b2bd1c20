// Nothing may leave plugMain's dispatcher as an exception: memory exhaustion
// during instance creation or during a frame is answered with the failure
// value and one log line, leaves no GL object behind, and the next call works.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "fx/gl.h"
#include "fx/gl_resources.h"
#include "plugin/ffgl_kit.h"
#include "plugin/log_queue.h"
#include "support/gl_frames.h"
#include "support/gl_test_env.h"
#include "test_allocator.h"

namespace {

using namespace ffgl;

constexpr uint32_t kPersonParam = 10;
constexpr float kAiPerson = 1.f;

Value call(uint32_t code, const void* record, InstanceHandle instance) {
    return dispatch(code, fromPointer(const_cast<void*>(record)), instance);
}

std::array<int, static_cast<size_t>(fx::GlKind::Count)> liveCounts() {
    std::array<int, static_cast<size_t>(fx::GlKind::Count)> counts{};
    for (size_t k = 0; k < counts.size(); ++k) counts[k] = fx::liveGlObjects(static_cast<fx::GlKind>(k));
    return counts;
}

// Every position up to 24, then every `total / 24`-th, and the last.
std::vector<long> positions(long total) {
    std::vector<long> at;
    const long step = total > 48 ? total / 24 : 1;
    for (long n = 1; n <= total; n += n < 24 ? 1 : step) at.push_back(n);
    if (at.empty() || at.back() != total) at.push_back(total);
    return at;
}

bool loggedExceptionOf(uint32_t code) {
    fx::flushLog();
    const std::string expected = testenv::logText(fx::LogLine::kHostCallFailed, code);
    for (const std::string& line : testenv::loggedLines())
        if (line == expected) return true;
    return false;
}

TEST(EntryPointAllocationFailure, InstanceCreation) {
    REQUIRE_GL();
    testenv::captureLog();
    const ViewportRecord viewport{0, 0, 64, 36};
    ASSERT_EQ(call(kInitialiseV2, nullptr, nullptr).u32, kSuccess);  // the prototype is not under test
    const auto before = liveCounts();

    const long start = testalloc::ownAllocations();
    const Value probe = call(kInstantiateGL, &viewport, nullptr);
    const long perCreate = testalloc::ownAllocations() - start;
    ASSERT_NE(probe.u32, kFailure);
    ASSERT_EQ(call(kDeinstantiateGL, nullptr, probe.pointer).u32, kSuccess);
    ASSERT_GT(perCreate, 5);

    int refused = 0;
    for (const long n : positions(perCreate)) {
        testenv::loggedLines().clear();
        testalloc::failNth(n);
        const Value made = call(kInstantiateGL, &viewport, nullptr);
        const bool failed = testalloc::disarm();
        if (made.u32 == kFailure) {
            ++refused;
            EXPECT_TRUE(failed);
            EXPECT_TRUE(loggedExceptionOf(kInstantiateGL)) << "allocation " << n << " of " << perCreate;
        } else {
            EXPECT_EQ(call(kDeinstantiateGL, nullptr, made.pointer).u32, kSuccess);
        }
        EXPECT_EQ(liveCounts(), before) << "GL objects left after a failure at allocation " << n;
    }
    EXPECT_GT(refused, 0) << "no injected failure reached the entry point";

    // And the host can go on creating instances.
    const Value again = call(kInstantiateGL, &viewport, nullptr);
    ASSERT_NE(again.u32, kFailure);
    EXPECT_EQ(call(kDeinstantiateGL, nullptr, again.pointer).u32, kSuccess);
    EXPECT_EQ(liveCounts(), before);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST(EntryPointAllocationFailure, FirstFrameInAiPersonMode) {
    REQUIRE_GL();
    testenv::captureLog();
    const ViewportRecord viewport{0, 0, 64, 36};
    testenv::InputTexture input(64, 36, testenv::solid(64, 36, {120, 90, 60, 255}));
    testenv::HostTarget target(64, 36);
    testenv::FrameRecordFor frame(input, target);
    const SetParamRecord person{kPersonParam, fromFloat(kAiPerson)};
    const auto before = liveCounts();

    const auto freshInstance = [&] {
        const Value made = call(kInstantiateGL, &viewport, nullptr);
        EXPECT_NE(made.u32, kFailure);
        EXPECT_EQ(call(kSetParameter, &person, made.pointer).u32, kSuccess);
        return made.pointer;
    };

    InstanceHandle probe = freshInstance();
    const long start = testalloc::ownAllocations();
    ASSERT_EQ(call(kProcessOpenGL, &frame.record, probe).u32, kSuccess);
    const long perFrame = testalloc::ownAllocations() - start;
    ASSERT_EQ(call(kDeinstantiateGL, nullptr, probe).u32, kSuccess);
    ASSERT_GT(perFrame, 0);

    for (const long n : positions(perFrame)) {
        testenv::loggedLines().clear();
        InstanceHandle instance = freshInstance();
        testalloc::failNth(n);
        const uint32_t first = call(kProcessOpenGL, &frame.record, instance).u32;
        const bool failed = testalloc::disarm();
        EXPECT_TRUE(failed) << "allocation " << n << " of " << perFrame;
        if (first == kFailure) {
            EXPECT_TRUE(loggedExceptionOf(kProcessOpenGL)) << "allocation " << n;
        }
        // The host's framebuffer is bound again and no GL error is left over.
        GLint bound = 0;
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
        EXPECT_EQ(static_cast<uint32_t>(bound), target.fbo) << "allocation " << n;
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "allocation " << n;
        // Later frames go on normally.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(call(kProcessOpenGL, &frame.record, instance).u32, kSuccess) << "allocation " << n;
        EXPECT_EQ(call(kDeinstantiateGL, nullptr, instance).u32, kSuccess);
        EXPECT_EQ(liveCounts(), before) << "allocation " << n;
    }
}

}  // namespace

namespace {

// A host follows the answers of these codes as addresses: when memory runs
// out while the plugin makes its prototype to answer them, they answer null,
// never the failure value; the others answer failure.
TEST(EntryPointAllocationFailure, PointerAnswersBecomeNullOthersFailure) {
    testenv::captureLog();
    const ffgl::ElementRecord element{3, 1};
    const struct {
        uint32_t code;
        ffgl::Value input;
        bool pointer;
    } cases[] = {
        {5, ffgl::fromU32(0), true},
        {33, ffgl::fromU32(0), true},
        {35, ffgl::fromPointer(&element), true},
        {4, ffgl::fromU32(0), false},
        {6, ffgl::fromU32(0), false},
        {15, ffgl::fromU32(0), false},
        {36, ffgl::fromPointer(&element), false},
    };
    for (const auto& c : cases) {
        ffgl::dispatch(ffgl::kDeinitialise, ffgl::fromU32(0), nullptr);  // the next query makes the prototype
        testalloc::failNth(1);
        const ffgl::Value answer = ffgl::dispatch(c.code, c.input, nullptr);
        EXPECT_TRUE(testalloc::disarm()) << "code " << c.code << " allocated nothing";
        if (c.pointer)
            EXPECT_EQ(answer.raw, 0u) << "code " << c.code;
        else
            EXPECT_EQ(answer.u32, ffgl::kFailure) << "code " << c.code;
    }
    // With memory again, the answers are there.
    EXPECT_STREQ(static_cast<const char*>(ffgl::dispatch(5, ffgl::fromU32(0), nullptr).pointer), "Dot Spacing");
}

}  // namespace
