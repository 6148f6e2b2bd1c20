// What the hosts VJs use do and our other hosts never do, played against the
// built library through its entry point (fxhost::PluginHost, one per
// instance): instances on two GL contexts, one instance at several sizes, the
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
#include "support/thread_census.h"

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
    bool paced = true;  // false: the next frame as soon as the one before is done
    GLsync previous = nullptr;
    std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();
    void present() {
        GLsync frame = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        wait();
        previous = frame;
        if (!paced) return;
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
        EXPECT_EQ(testenv::threadsLeft(workerThreads), 0) << "an analysis thread outlived its instance";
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
            // A failed assertion leaves nothing behind: the instance ends in its own context.
            ~Layer() {
                if (gl.context == EGL_NO_CONTEXT) return;
                gl.makeCurrent();
                player.close();
                input.release();
                output.release();
                gl.destroy();
            }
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
        EXPECT_EQ(testenv::threadsLeft(workerThreads), 0);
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

// ---- (2) one instance at several sizes ----------------------------------------------

// One turn of sizes as one row: warm-up paced as a 30 fps host until every
// size prints its steady picture, then `frames` frames as a display shows
// them, the checked frames (checkedFrame) compared with the steady pictures;
// the live objects equal after the warm-up and at the end, resident memory
// within kMaxGrowthKiB, nothing left after the instance.
void playSizes(const fxhost::Image& photo, const SizeTurn& turn, const Announcing& how, int frames,
               SteadyPictures& steady, bool paced) {
    constexpr long kMaxGrowthKiB = 16 * 1024;
    SCOPED_TRACE(std::string(turn.name) + ", " + how.name);
    const auto start = std::chrono::steady_clock::now();
    InTurn play(turn, how);
    for (int s = 0; s < turn.count; ++s) {
        play.steady[s] = steady.at(photo, turn, s);
        ASSERT_NE(play.steady[s], nullptr) << turn.sizes[s].width << " x " << turn.sizes[s].height << " alone";
    }
    fxhost::InputTexture input = makeInput(photo);
    const Census before = Census::take();
    Player p;
    ASSERT_TRUE(p.open(turn.sizes[0].width, turn.sizes[0].height, {{"Person", "AI Person"}}));
    const int warmUp = play.settle(p, input);
    if (warmUp < 0) return;  // reported, with each size's difference
    glFinish();
    const Census warm = Census::take();
    const long warmKiB = residentKiB();
    Display display{paced};
    int checked = 0;
    for (int i = 0; i < frames; ++i) {
        const bool read = checkedFrame(turn, i, frames);
        ASSERT_TRUE(play.draw(p, input, i, read)) << "frame " << i;
        display.present();
        if (read && !play.steadyAt(i)) return;  // reported, with the frame
        checked += read ? 1 : 0;
    }
    display.wait();
    glFinish();
    const Census end = Census::take();
    const long growth = residentKiB() - warmKiB;
    std::printf(
        "[   INFO   ] %s, %s: steady after %d frames; %d frames %s, %d compared; resident memory %+ld KiB "
        "after the warm-up; %s; %.1f s\n",
        turn.name, how.name, warmUp, frames, paced ? "paced at 60 fps" : "unpaced", checked, growth,
        end.describe().c_str(), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(end, warm) << "live objects grew: " << end.describe() << " against " << warm.describe();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(growth, kMaxGrowthKiB) << "resident memory grew";  // a sanitizer's quarantine says nothing
#endif
    p.close();
    EXPECT_EQ(Census::take(), before);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    input.release();
}

// A host that draws one clip at several sizes (its own and the composition's,
// a preview and an output), telling the instance the size before each frame:
// once the analysis has arrived every size prints its steady picture and
// keeps it, and over the frames no GL object and no memory accumulates. Sizes
// on both sides of the analysis' 1.3 aspect line, and three in turn, each
// turn with both ways of announcing: kShortRun frames at full size, then the
// long runs at a quarter of the size (kSizeTurns). The frames go unpaced on a
// driver that frees its memory at once (llvmpipe), at a 60 fps display's pace
// on zink, which returns freed memory only once it has been unused for a while.
TEST_F(HostPatterns, OneInstanceAtSeveralSizes) {
    constexpr int kShortRun = 200, kLongRun = 3000, kLongRunAnnounced = 1000;
    const std::string renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    const bool paced = renderer.find("zink") != std::string::npos;
    SteadyPictures steady;
    for (const SizeTurn& turn : kSizeTurns)
        for (const Announcing& how : kAnnouncing) {
            const bool longRun = &turn == &kSizeTurns[3];
            const int frames = !longRun ? kShortRun : how.everySize ? kLongRunAnnounced : kLongRun;
            playSizes(person, turn, how, frames, steady, paced);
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
// way: there, the pixels of at most kFlippedCells dot cells may lie further off.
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
            std::printf("[   INFO   ] %s: %s\n", what.c_str(),
                        compareHalfFloat(what, networkMode(mode), half, eightBit, kW, kH).c_str());
        }
    }
}

// ---- (6) host time ------------------------------------------------------------------

// A clip paused (the same host time on every frame), scrubbed backwards, a
// jump of ten minutes, and no code 20 at all: frames go on, the analysis goes
// on (the picture changed under the performer is found: the print becomes
// that of the new picture, all but kFoundShare of its pixels, while the mask
// still converges on the last few), its first analysis showing about as soon
// as with a normal 30 fps clock drawn beside them (within kHostTimeSlack
// frames), and nothing is logged. The plugin keeps its own clock; these prove
// that nothing of it leans on the host's.
TEST_F(HostPatterns, HostTimeDoesNotStopTheAnalysis) {
    constexpr int kW = 256, kH = 144;
    const Settings settings = {{"Person", "AI Person"}};
    const fxhost::Image moved = mirrored(person);
    const Pixels expected = aloneOutput(moved, kW, kH, settings);
    const Pixels before = aloneOutput(person, kW, kH, settings);
    ASSERT_FALSE(expected.empty());
    ASSERT_NE(expected, before) << "the mirrored picture must print differently";
    std::printf(
        "[   INFO   ] host time, frames until the changed picture's first analysis showed / it printed (%.0f ms "
        "apart): %s\n",
        static_cast<double>(kFramePause.count()), playHostTimeRows(person, moved, before, expected, kW, kH).c_str());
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
