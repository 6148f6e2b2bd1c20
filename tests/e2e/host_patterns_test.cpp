// What the hosts VJs use do and our other hosts never do, played against the
// built library through its entry point (fxhost::PluginHost, one per
// instance): instances on two GL contexts, one instance at two sizes, the
// parameter codes with no context current, a host framebuffer full of
// garbage, RGBA16F inputs and framebuffers, odd host time, and a host input
// texture filtered GL_NEAREST or wrapped GL_REPEAT.
//
// The plugin's GL objects are counted from outside, as a host sees them: in a
// context of the test's own, every name in use is asked with the glIs* query
// of each kind (the library's own counters live in its own copy
// of the code, out of reach of a host). Fences have no names and are left to
// the in-process tests.
#include <EGL/egl.h>
#include <GL/glew.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fx/analysis_worker.h"
#include "gl_debug.h"
#include "image_io.h"
#include "platform.h"
#include "plugin_host.h"
#include "support/gl_test_env.h"
#include "support/host_patterns.h"

namespace {

using namespace hostpatterns;

constexpr GLuint kProbedNames = 2048;  // GL names the census asks at least

// ---- GL contexts and what lives in them -----------------------------------------

// A context of its own on the test's EGL display, shared with `share` or not.
struct Context {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    int seriousMessages = 0;

    bool create(const Context* share) {
        display = eglGetCurrentDisplay();
        EGLint id = 0;
        eglQueryContext(display, eglGetCurrentContext(), EGL_CONFIG_ID, &id);
        const EGLint byId[] = {EGL_CONFIG_ID, id, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        if (!eglChooseConfig(display, byId, &config, 1, &count) || count < 1) return false;
        const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                     4,
                                     EGL_CONTEXT_MINOR_VERSION,
                                     1,
                                     EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                     EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                     EGL_CONTEXT_OPENGL_FORWARD_COMPATIBLE,
                                     EGL_TRUE,
                                     EGL_CONTEXT_OPENGL_DEBUG,
                                     EGL_TRUE,
                                     EGL_NONE};
        context = eglCreateContext(display, config, share ? share->context : EGL_NO_CONTEXT, attributes);
        if (context == EGL_NO_CONTEXT || !makeCurrent()) return false;
        // The driver's reports of this context fail the test, as in the shared one.
        return fxhost::enableGlDebugOutput(
            [](const fxhost::GlDebugMessage& m, void* self) {
                if (!fxhost::isSeriousGlMessage(m)) return;
                ++static_cast<Context*>(self)->seriousMessages;
                ADD_FAILURE() << "GL driver: " << fxhost::describeGlMessage(m);
            },
            this);
    }
    bool makeCurrent() const { return eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) == EGL_TRUE; }
    void destroy() {
        if (context == EGL_NO_CONTEXT) return;
        makeCurrent();
        fxhost::disableGlDebugOutput();
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(display, context);
        context = EGL_NO_CONTEXT;
    }
};

// The test process' own context (testenv), current again after a test used others.
struct HomeContext {
    EGLDisplay display = eglGetCurrentDisplay();
    EGLContext context = eglGetCurrentContext();
    ~HomeContext() { eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context); }
};

// Named GL objects of each kind visible in the current context.
struct Census {
    std::array<int, 7> counts{};
    static constexpr const char* kNames[7] = {"textures",      "framebuffers", "programs", "shaders",
                                              "vertex arrays", "buffers",      "samplers"};
    static Census take() {
        Census c;
        const GLuint last = highestName();
        for (GLuint n = 1; n <= last; ++n) {
            c.counts[0] += glIsTexture(n) ? 1 : 0;
            c.counts[1] += glIsFramebuffer(n) ? 1 : 0;
            c.counts[2] += glIsProgram(n) ? 1 : 0;
            c.counts[3] += glIsShader(n) ? 1 : 0;
            c.counts[4] += glIsVertexArray(n) ? 1 : 0;
            c.counts[5] += glIsBuffer(n) ? 1 : 0;
            c.counts[6] += glIsSampler(n) ? 1 : 0;
        }
        return c;
    }
    // Names to ask: a driver that hands out each new name above all earlier
    // ones (Mesa does) has every live one below the next it would give; one
    // that reuses the lowest free name keeps them below kProbedNames.
    static GLuint highestName() {
        GLuint last = kProbedNames, n = 0;
        const auto fresh = [&](void (*gen)(GLsizei, GLuint*), void (*del)(GLsizei, const GLuint*)) {
            gen(1, &n);
            last = std::max(last, n);
            del(1, &n);
        };
        fresh(glGenTextures, glDeleteTextures);
        fresh(glGenFramebuffers, glDeleteFramebuffers);
        fresh(glGenVertexArrays, glDeleteVertexArrays);
        fresh(glGenBuffers, glDeleteBuffers);
        fresh(glGenSamplers, glDeleteSamplers);
        n = glCreateShader(GL_VERTEX_SHADER);
        last = std::max(last, n);
        glDeleteShader(n);
        return last;
    }
    std::string describe() const {
        std::string text;
        for (size_t k = 0; k < counts.size(); ++k) text += std::to_string(counts[k]) + " " + kNames[k] + " ";
        return text;
    }
    bool operator==(const Census&) const = default;
};

long workerThreads() { return fxhost::platform::threadsNamed(fx::kWorkerThreadName); }

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// A host's display: each frame is presented at 60 fps and its swap chain lets
// at most one frame wait for the GPU, so the driver's queue of unfinished
// work stays short and memory it caches (zink returns freed memory only once
// it has been unused for a while) is measured as a host would see it.
struct Display {
    static constexpr GLuint64 kStuck = 10'000'000'000;  // ns: a stuck GPU, not a slow one
    static constexpr auto kPeriod = std::chrono::microseconds(16667);
    GLsync previous = nullptr;
    std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();
    void present() {
        GLsync frame = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        wait();
        previous = frame;
        const auto now = std::chrono::steady_clock::now();
        next = next < now - kPeriod ? now + kPeriod : next + kPeriod;  // a late frame does not make later ones rush
        std::this_thread::sleep_until(next);
    }
    void wait() {
        if (!previous) return;
        EXPECT_NE(glClientWaitSync(previous, GL_SYNC_FLUSH_COMMANDS_BIT, kStuck),
                  static_cast<GLenum>(GL_TIMEOUT_EXPIRED))
            << "the GPU did not finish a frame within 10 s";
        glDeleteSync(previous);
        previous = nullptr;
    }
};

// ---- pictures ----------------------------------------------------------------------

#define EXPECT_SAME_PICTURE(a, b, width, tolerance, what)              \
    do {                                                               \
        const Difference d_ = compare((a), (b), (width), (tolerance)); \
        EXPECT_EQ(d_.pixels, 0) << (what) << ": " << describe(d_);     \
    } while (0)

fxhost::Image loadPhoto(const char* name) {
    fxhost::Image photo;
    const std::string path = testenv::mediaPath(name);
    std::string why;
    if (!path.empty()) {
        EXPECT_TRUE(fxhost::loadImage(path, photo, why)) << why;
    }
    return photo;
}

class HostPatterns : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_GL();
        person = loadPhoto("anne_helene.jpg");
        if (person.rgba.empty()) SKIP_OR_FAIL_IN_CI() << "anne_helene.jpg not in " << PINPRINT_MEDIA_DIR;
        (void)fxhost::PluginHost::takeLogLines();
        configure(PINPRINT_PLUGIN_PATH, [](const std::string& what) { ADD_FAILURE() << what; });
    }
    void TearDown() override {
        for (const std::string& line : fxhost::PluginHost::takeLogLines()) ADD_FAILURE() << "logged: " << line;
        EXPECT_EQ(workerThreads(), 0) << "an analysis thread outlived its instance";
    }
    fxhost::Image person;
};

// ---- (1) two instances on two contexts --------------------------------------------

// Each instance made, drawn and destroyed in a context of its own, frames
// interleaved as a host with two layers on two contexts draws them, both in
// "AI Person" on different pictures: each output is the one its instance
// gives alone, no GL error, and each context holds after the teardown exactly
// the objects it held before.
TEST_F(HostPatterns, TwoInstancesOnTwoContexts) {
    const fxhost::Image other = loadPhoto("messi5.jpg");
    if (other.rgba.empty()) SKIP_OR_FAIL_IN_CI() << "messi5.jpg not in " << PINPRINT_MEDIA_DIR;
    constexpr int kW = 256, kH = 144;
    const Settings settings = {{"Person", "AI Person"}};
    const Pixels aloneA = aloneOutput(person, kW, kH, settings);
    const Pixels aloneB = aloneOutput(other, kW, kH, settings);
    ASSERT_FALSE(aloneA.empty());
    ASSERT_FALSE(aloneB.empty());
    ASSERT_NE(aloneA, aloneB) << "the two pictures must print differently for this test to mean anything";

    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "contexts sharing objects" : "contexts sharing nothing");
        HomeContext home;
        struct Layer {
            Context gl;
            Player player;
            fxhost::InputTexture input;
            fxhost::OutputTarget output;
            Census before;
            Settling watch;
            Pixels now;
        } a, b;
        ASSERT_TRUE(a.gl.create(nullptr));
        ASSERT_TRUE(b.gl.create(shared ? &a.gl : nullptr));
        for (auto [layer, photo] : {std::pair<Layer*, const fxhost::Image*>{&a, &person}, {&b, &other}}) {
            ASSERT_TRUE(layer->gl.makeCurrent());
            layer->input = makeInput(*photo);
            layer->output = makeOutput(kW, kH);
        }
        // The host's own objects are there; anything more is the plugin's.
        for (Layer* layer : {&a, &b}) {
            layer->gl.makeCurrent();
            layer->before = Census::take();
        }
        for (Layer* layer : {&a, &b}) {
            layer->gl.makeCurrent();
            ASSERT_TRUE(layer->player.open(kW, kH, settings));
        }
        for (int i = 0; i < kMaxFrames && !(a.watch.settled && b.watch.settled); ++i) {
            for (Layer* layer : {&a, &b}) {
                layer->gl.makeCurrent();
                ASSERT_TRUE(layer->player.frame(layer->input, layer->output, &layer->now));
                layer->watch.see(layer->now);
            }
            std::this_thread::sleep_for(kFramePause);
        }
        ASSERT_TRUE(a.watch.settled && b.watch.settled)
            << "the analyses did not arrive within " << kMaxFrames << " frames";
        EXPECT_SAME_PICTURE(a.now, aloneA, kW, 0, "instance A against A alone");
        EXPECT_SAME_PICTURE(b.now, aloneB, kW, 0, "instance B against B alone");
        for (Layer* layer : {&a, &b}) {
            layer->gl.makeCurrent();
            const Census during = Census::take();
            EXPECT_GT(during.counts[4], layer->before.counts[4]) << "the census sees the instance's vertex arrays";
            layer->player.host.destroyInstance();
        }
        EXPECT_EQ(workerThreads(), 0);
        for (Layer* layer : {&a, &b}) {
            layer->gl.makeCurrent();
            const Census after = Census::take();
            EXPECT_EQ(after, layer->before)
                << "left behind in its context: " << after.describe() << "; before " << layer->before.describe();
            EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
            EXPECT_EQ(layer->gl.seriousMessages, 0);
        }
        for (Layer* layer : {&a, &b}) {
            layer->gl.makeCurrent();
            layer->player.host.unload();
            layer->input.release();
            layer->output.release();
        }
        b.gl.destroy();
        a.gl.destroy();
    }
}

// ---- (2) one instance at two sizes -------------------------------------------------

// A host that draws the same clip as a 1920 x 1080 output and a 640 x 480
// preview, with code 23 before each frame: both pictures are the steady ones
// of their size once the analysis has arrived, and over the frames no GL
// object and no memory accumulates. Rows: code 23 once per switch, 3000
// frames; and a host that announces both sizes between frames, the one it
// draws last, 1000 frames.
TEST_F(HostPatterns, OneInstanceAtTwoSizes) {
    struct Size {
        int width, height;
    };
    constexpr Size kSizes[2] = {{1920, 1080}, {640, 480}};
    constexpr long kMaxGrowthKiB = 16 * 1024;
    const Settings settings = {{"Person", "AI Person"}};
    Pixels steady[2];
    for (int s = 0; s < 2; ++s) {
        steady[s] = aloneOutput(person, kSizes[s].width, kSizes[s].height, settings);
        ASSERT_FALSE(steady[s].empty());
    }
    const struct {
        const char* name;
        bool announceBoth;
        int frames;
    } rows[] = {{"code 23 at every switch", false, 3000}, {"both sizes announced between frames", true, 1000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fxhost::InputTexture input = makeInput(person);
        fxhost::OutputTarget outputs[2] = {makeOutput(kSizes[0].width, kSizes[0].height),
                                           makeOutput(kSizes[1].width, kSizes[1].height)};
        const Census before = Census::take();
        Player p;
        ASSERT_TRUE(p.open(kSizes[0].width, kSizes[0].height, settings));
        Pixels out;
        const auto draw = [&](int i, bool read) {
            const int s = i % 2;
            if (row.announceBoth) {
                EXPECT_TRUE(p.host.resize(kSizes[1 - s].width, kSizes[1 - s].height));
            }
            EXPECT_TRUE(p.host.resize(kSizes[s].width, kSizes[s].height)) << p.host.error();
            return p.frame(input, outputs[s], read ? &out : nullptr);
        };
        // Paced like a host's display until both sizes print their steady
        // pictures: the analysis has arrived.
        bool settled[2] = {false, false};
        for (int i = 0; i < 2 * kMaxFrames && !(settled[0] && settled[1]); ++i) {
            ASSERT_TRUE(draw(i, true)) << "warm-up frame " << i;
            settled[i % 2] = out == steady[i % 2];
            std::this_thread::sleep_for(kFramePause);
        }
        ASSERT_TRUE(settled[0] && settled[1]) << "the two sizes did not settle within " << 2 * kMaxFrames << " frames";
        glFinish();
        const Census warm = Census::take();
        const long warmKiB = residentKiB();
        // Then as a 60 fps display shows them; the last frame of each size is read.
        Display display;
        for (int i = 0; i < row.frames; ++i) {
            const bool read = i >= row.frames - 2;
            ASSERT_TRUE(draw(i, read)) << "frame " << i;
            display.present();
            if (read) {
                EXPECT_SAME_PICTURE(out, steady[i % 2], kSizes[i % 2].width, 0, "frame " + std::to_string(i));
            }
        }
        display.wait();
        glFinish();
        const Census end = Census::take();
        const long growth = residentKiB() - warmKiB;
        std::printf("[   INFO   ] %s: %d frames, resident memory %+ld KiB after the warm-up; %s\n", row.name,
                    row.frames, growth, end.describe().c_str());
        EXPECT_EQ(end, warm) << "live objects grew: " << end.describe() << " against " << warm.describe();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LE(growth, kMaxGrowthKiB) << "resident memory grew";  // a sanitizer's quarantine says nothing
#endif
        p.host.destroyInstance();
        EXPECT_EQ(Census::take(), before);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        p.host.unload();
        input.release();
        for (auto& o : outputs) o.release();
    }
}

// ---- (3) parameter codes with no context current ------------------------------------

// Hosts call these from their interface thread, where no context is current:
// the answers are right there (the GL trace proves that none of these codes
// makes a GL call: tests/trace). Raw entry-point calls, since code 51 and the
// texts' buffers are the host's.
TEST_F(HostPatterns, ParameterCodesWithNoContextCurrent) {
    std::string why;
    void* library = fxhost::platform::openLibrary(fxhost::platform::pluginLoadPath(PINPRINT_PLUGIN_PATH), why);
    ASSERT_NE(library, nullptr) << why;
    auto plug = reinterpret_cast<ffgl::PlugMainFn>(fxhost::platform::findSymbol(library, "plugMain"));
    ASSERT_NE(plug, nullptr);
    ASSERT_EQ(plug(ffgl::kInitialiseV2, ffgl::fromU32(0), nullptr).u32, ffgl::kSuccess);
    const ffgl::ViewportRecord viewport{0, 0, 64, 36};
    const ffgl::Value made =
        plug(ffgl::kInstantiateGL, ffgl::fromPointer(const_cast<ffgl::ViewportRecord*>(&viewport)), nullptr);
    ASSERT_NE(made.u32, ffgl::kFailure);
    void* instance = made.pointer;
    HomeContext home;
    ASSERT_TRUE(eglMakeCurrent(home.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    ASSERT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    askParameterCodes(plug, instance);

    ASSERT_TRUE(eglMakeCurrent(home.display, EGL_NO_SURFACE, EGL_NO_SURFACE, home.context));
    EXPECT_EQ(plug(ffgl::kDeinstantiateGL, ffgl::fromU32(0), instance).u32, ffgl::kSuccess);
    plug(ffgl::kDeinitialise, ffgl::fromU32(0), nullptr);
    fxhost::platform::closeLibrary(library);
}

// ---- (4) a host framebuffer full of garbage -----------------------------------------

// Every pixel of the output is written: a framebuffer the host did not clear
// gives exactly the picture of a cleared one, on every paper, with Mix below 1
// and at 0 (the pass-through).
TEST_F(HostPatterns, GarbageInTheHostFramebufferNeverShows) {
    constexpr int kW = 320, kH = 180;
    fxhost::InputTexture input = makeInput(person);
    fxhost::OutputTarget output = makeOutput(kW, kH);
    std::mt19937 random(31);
    std::printf("[   INFO   ] garbage seed 31\n");
    for (const char* paper : {"Paper", "Black", "Transparent"})
        for (const char* mix : {"1", "0.6", "0"}) playGarbage(input, output, paper, mix, random);
    input.release();
    output.release();
}

// ---- (5) RGBA16F inputs and framebuffers --------------------------------------------

// A host in its 16-bit mode: RGBA16F input into an RGBA16F framebuffer, and
// into an RGBA8 one, print the RGBA8 picture within 2/255 in every person
// mode (llvmpipe filters 8-bit textures with 8-bit weights, half floats in
// float). In the network modes the analysis sees inputs that differ by those
// roundings, so a cell whose mask sits on the threshold may print the other
// way: there, at most kFlippedShare of the pixels may lie further off.
TEST_F(HostPatterns, HalfFloatTexturesPrintTheEightBitPicture) {
    constexpr int kW = 320, kH = 180;
    for (const char* mode : kModes) {
        const Settings settings = {{"Person", mode}};
        const Pixels eightBit = aloneOutput(person, kW, kH, settings);
        ASSERT_FALSE(eightBit.empty()) << mode;
        for (const bool halfOut : {true, false}) {
            const std::string what =
                std::string(mode) + ", RGBA16F input into an " + (halfOut ? "RGBA16F" : "RGBA8") + " framebuffer";
            const Pixels half = aloneOutput(person, kW, kH, settings, true, halfOut);
            const Difference d = compare(half, eightBit, kW, kTolerance16F);
            std::printf("[   INFO   ] %s: %ld pixels beyond %d/255 (largest %d)\n", what.c_str(), d.pixels,
                        kTolerance16F, d.worst);
            const long allowed = networkMode(mode) ? static_cast<long>(kFlippedShare * kW * kH) : 0;
            EXPECT_GE(d.pixels, 0) << what;
            EXPECT_LE(d.pixels, allowed) << what << ": largest difference " << d.worst << ", " << d.first;
        }
    }
}

// ---- (6) host time ------------------------------------------------------------------

// A clip paused (the same host time on every frame), scrubbed backwards, a
// jump of ten minutes, and no code 20 at all: frames go on, the analysis goes
// on (the picture changed under the performer is found: the print becomes
// that of the new picture, all but kFoundShare of its pixels, while the mask
// still converges on the last few), and nothing is logged. The plugin keeps its own
// clock; these prove that nothing of it leans on the host's.
TEST_F(HostPatterns, HostTimeDoesNotStopTheAnalysis) {
    constexpr int kW = 256, kH = 144;
    const Settings settings = {{"Person", "AI Person"}};
    const fxhost::Image moved = mirrored(person);
    const Pixels expected = aloneOutput(moved, kW, kH, settings);
    const Pixels before = aloneOutput(person, kW, kH, settings);
    ASSERT_FALSE(expected.empty());
    ASSERT_NE(expected, before) << "the mirrored picture must print differently";
    for (const HostTimeRow& row : kHostTimeRows) {
        const int found = playHostTime(row, person, moved, before, expected, kW, kH);
        std::printf("[   INFO   ] host time %s: the changed picture printed after %d frames (%.0f ms apart)\n",
                    row.name, found, static_cast<double>(kFramePause.count()));
    }
}

// ---- (7) the host's texture filter and wrap -----------------------------------------

// The host owns its input texture's parameters: GL_NEAREST or GL_REPEAT there
// print exactly what a linear, clamped texture prints, in every person mode,
// and the host finds its parameters as it set them.
TEST_F(HostPatterns, HostTextureFilterAndWrapChangeNothing) {
    constexpr int kW = 320, kH = 180;  // another size and aspect than the picture's
    for (const char* mode : kModes) {
        const Pixels linear = aloneOutput(person, kW, kH, {{"Person", mode}});
        ASSERT_FALSE(linear.empty()) << mode;
        for (const TextureStateRow& row : kTextureStateRows) playTextureState(person, mode, row, linear, kW, kH);
    }
}

}  // namespace
