// What a careless or unusual host hands the plugin through the entry point:
// GL state left changed between calls, a mask target the driver refuses, and
// the per-instance records of codes 39 and 46.
#include <gtest/gtest.h>

#include <chrono>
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
using testenv::Rgba;

constexpr uint32_t kPersonParam = 10;
enum PersonMode : int { kAuto = 0, kAiPerson = 1, kInputAlpha = 2, kWholeFrame = 3 };
constexpr auto kFramePause = std::chrono::milliseconds(35);  // past the 1/30 s analysis interval

Value call(uint32_t code, const void* record, InstanceHandle instance) {
    return dispatch(code, fromPointer(const_cast<void*>(record)), instance);
}

// Everything a host could leave behind that changes where an upload reads
// from or a read-back writes to, with buffers bound to both pixel targets,
// and the drawing state that changes what a draw writes.
class DirtyPixelStore {
public:
    DirtyPixelStore() {
        // A sampler of the host's own that would read the input nearest and
        // repeated, left bound on the units the plugin samples on.
        glGenSamplers(1, &sampler);
        glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, GL_REPEAT);
        glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, GL_REPEAT);
        glGenBuffers(2, buffers);
        std::vector<uint8_t> junk(4096, 0x5a);
        for (int i = 0; i < 2; ++i) {
            glBindBuffer(GL_ARRAY_BUFFER, buffers[i]);
            glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(junk.size()), junk.data(), GL_STATIC_DRAW);
        }
        glBindBuffer(GL_ARRAY_BUFFER, 0);
    }
    ~DirtyPixelStore() {
        clean();
        glDeleteBuffers(2, buffers);
        glDeleteSamplers(1, &sampler);
    }
    void apply() const {
        const struct {
            GLenum name;
            GLint value;
        } store[] = {
            {GL_UNPACK_ROW_LENGTH, 4099}, {GL_UNPACK_SKIP_PIXELS, 7}, {GL_UNPACK_SKIP_ROWS, 5},
            {GL_UNPACK_IMAGE_HEIGHT, 3},  {GL_UNPACK_SKIP_IMAGES, 2}, {GL_UNPACK_ALIGNMENT, 8},
            {GL_UNPACK_SWAP_BYTES, 1},    {GL_UNPACK_LSB_FIRST, 1},   {GL_PACK_ROW_LENGTH, 4099},
            {GL_PACK_SKIP_PIXELS, 7},     {GL_PACK_SKIP_ROWS, 5},     {GL_PACK_IMAGE_HEIGHT, 3},
            {GL_PACK_SKIP_IMAGES, 2},     {GL_PACK_ALIGNMENT, 8},     {GL_PACK_SWAP_BYTES, 1},
            {GL_PACK_LSB_FIRST, 1},
        };
        for (const auto& s : store) glPixelStorei(s.name, s.value);
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffers[0]);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, buffers[1]);
        // Drawing state that would clip, mask, blend away or drop triangles.
        glEnable(GL_SCISSOR_TEST);
        glScissor(1, 1, 3, 3);
        glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
        glEnable(GL_CULL_FACE);
        glCullFace(GL_FRONT_AND_BACK);
        glEnable(GL_BLEND);
        glBlendFunc(GL_ZERO, GL_ONE);
        glBlendEquation(GL_MIN);
        glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
        glEnable(GL_FRAMEBUFFER_SRGB);
        for (GLuint unit = 0; unit < 8; ++unit) glBindSampler(unit, sampler);
    }
    // The state the test's own uploads and read-backs need.
    static void clean() {
        fx::resetGlState();
        glCullFace(GL_BACK);
        glScissor(0, 0, 1 << 14, 1 << 14);
    }

private:
    GLuint buffers[2] = {};
    GLuint sampler = 0;
};

// After a frame the plugin leaves no sampler bound on any unit it resets: the
// host's texture parameters rule its own draws again.
void expectNoSamplerBound(int frame) {
    GLint active = 0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    for (int unit = 0; unit < 8; ++unit) {
        glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
        GLint bound = -1;
        glGetIntegerv(GL_SAMPLER_BINDING, &bound);
        EXPECT_EQ(bound, 0) << "sampler left on unit " << unit << " after frame " << frame;
    }
    glActiveTexture(static_cast<GLenum>(active));
}

class HostState : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_GL();
        testenv::captureLog();
        const std::string path = testenv::mediaPath("messi5.jpg");
        if (path.empty()) SKIP_OR_FAIL_IN_CI() << "messi5.jpg not in the media folder";
        std::string error;
        ASSERT_TRUE(fxhost::loadImage(path, photo, error)) << error;
    }

    // Renders the photograph through the entry point in one person mode until
    // the frame is settled: for the network modes, the first frame that shows
    // the first analysis (later ones are smoothed against it). When `dirty`,
    // the host's pixel-store mess is back before every call.
    std::vector<Rgba> render(PersonMode mode, bool dirty, int w, int h) {
        testenv::InputTexture input(photo.width, photo.height, testenv::asRgba(fxhost::toGlPixels(photo)));
        testenv::HostTarget target(w, h);
        DirtyPixelStore mess;
        const auto maybeDirty = [&] {
            if (dirty) mess.apply();
        };
        const ViewportRecord viewport{0, 0, static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
        maybeDirty();
        const Value handle = call(kInstantiateGL, &viewport, nullptr);
        EXPECT_NE(handle.u32, kFailure) << "instance creation, mode " << mode << (dirty ? ", dirty host" : "");
        if (handle.u32 == kFailure) return {};
        auto* plugin = static_cast<FxPlugin*>(static_cast<CFFGLPlugin*>(handle.pointer));
        const SetParamRecord person{kPersonParam, fromFloat(static_cast<float>(mode))};
        EXPECT_EQ(call(kSetParameter, &person, handle.pointer).u32, kSuccess);

        testenv::FrameRecordFor frame(input, target);
        const bool network = mode == kAuto || mode == kAiPerson;
        testenv::Wait wait("the first analysis result, mode " + std::to_string(mode));
        for (int frames = 0; wait.more(); ++frames) {
            maybeDirty();
            EXPECT_EQ(call(kProcessOpenGL, &frame.record, handle.pointer).u32, kSuccess) << "frame " << frames;
            expectNoSamplerBound(frames);
            glFlush();
            if (network ? plugin->subject.hasTakenOverResult() : frames >= 2) break;
            std::this_thread::sleep_for(kFramePause);
        }
        DirtyPixelStore::clean();
        std::vector<Rgba> pixels = target.read();
        maybeDirty();
        EXPECT_EQ(call(kDeinstantiateGL, nullptr, handle.pointer).u32, kSuccess);
        DirtyPixelStore::clean();
        return pixels;
    }

    fxhost::Image photo;
};

TEST_F(HostState, DirtyHostStateChangesNothingInAnyPersonMode) {
    constexpr int kW = 96, kH = 64;
    for (const PersonMode mode : {kAuto, kAiPerson, kInputAlpha, kWholeFrame}) {
        const std::vector<Rgba> clean = render(mode, false, kW, kH);
        const std::vector<Rgba> dirty = render(mode, true, kW, kH);
        ASSERT_EQ(clean.size(), static_cast<size_t>(kW * kH));
        ASSERT_EQ(dirty.size(), clean.size()) << "mode " << mode;
        for (size_t i = 0; i < clean.size(); ++i) {
            const Rgba a = clean[i], b = dirty[i];
            ASSERT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a)
                << "mode " << mode << ": first difference at x " << i % kW << ", y " << i / kW;
        }
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    for (const std::string& line : testenv::loggedLines()) ADD_FAILURE() << "logged: " << line;
}

// A viewport one pixel wide and taller than any texture (a host may send
// anything): the person mask stays within its size limit instead of asking
// the driver for a texture it cannot make. (A mask target the driver does
// refuse gives the white mask: fault_injection_test.cpp.)
TEST_F(HostState, OverTallViewportGetsABoundedMask) {
    GLint maxSide = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSide);
    const ViewportRecord viewport{0, 0, 1, static_cast<uint32_t>(maxSide) + 1};
    const Value handle = call(kInstantiateGL, &viewport, nullptr);
    ASSERT_NE(handle.u32, kFailure);
    auto* plugin = static_cast<FxPlugin*>(static_cast<CFFGLPlugin*>(handle.pointer));
    testenv::InputTexture input(8, 8, testenv::solid(8, 8, {200, 180, 160, 255}));
    testenv::HostTarget target(1, 64);
    testenv::FrameRecordFor frame(input, target);
    for (const PersonMode mode : {kAuto, kAiPerson, kInputAlpha}) {
        const SetParamRecord person{kPersonParam, fromFloat(static_cast<float>(mode))};
        ASSERT_EQ(call(kSetParameter, &person, handle.pointer).u32, kSuccess);
        ASSERT_EQ(call(kProcessOpenGL, &frame.record, handle.pointer).u32, kSuccess) << "mode " << mode;
        const fx::RenderTarget& mask = plugin->subject.maskTarget;
        ASSERT_NE(mask.color.id, 0u) << "mode " << mode;
        EXPECT_LE(mask.color.height, fx::Subject::kMaskMaxSide);
        EXPECT_EQ(plugin->lastContext().maskTexture, mask.color.id) << "mode " << mode;
    }
    EXPECT_EQ(call(kDeinstantiateGL, nullptr, handle.pointer).u32, kSuccess);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(HostState, HostDetailsAndParameterEventRecords) {
    const ViewportRecord viewport{0, 0, 32, 32};
    const Value handle = call(kInstantiateGL, &viewport, nullptr);
    ASSERT_NE(handle.u32, kFailure);

    EXPECT_EQ(call(kSetHostInfo, nullptr, handle.pointer).u32, kFailure);
    EXPECT_EQ(call(kGetParameterEvents, nullptr, handle.pointer).u32, kFailure);

    // The count comes back as 0 whether the host asks for it alone (no
    // buffer, its capacity in the count) or hands a buffer; the buffer is
    // left as it was.
    ParamEventRecord events[4] = {{77, 77}, {77, 77}, {77, 77}, {77, 77}};
    for (ParamEventRecord* buffer : {static_cast<ParamEventRecord*>(nullptr), events}) {
        ParamEventsRecord record{4, buffer};
        EXPECT_EQ(call(kGetParameterEvents, &record, handle.pointer).u32, kSuccess);
        EXPECT_EQ(record.count, 0u) << (buffer ? "with a buffer" : "count only");
    }
    for (const ParamEventRecord& e : events) EXPECT_EQ(e.index, 77u);

    const char hostName[] = "test host";
    EXPECT_EQ(call(kSetHostInfo, hostName, handle.pointer).u32, kSuccess);
    EXPECT_EQ(call(kDeinstantiateGL, nullptr, handle.pointer).u32, kSuccess);
}

}  // namespace
