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
#include <cstring>
#include <fstream>
#include <functional>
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

namespace {

using Pixels = std::vector<uint8_t>;  // RGBA8, rows bottom-up

constexpr auto kFramePause = std::chrono::milliseconds(35);  // past the analysis' 1/30 s
constexpr int kMaxFrames = 300;                              // bound of every wait for the analysis, with a message
constexpr int kStableFrames = 3;                             // identical outputs in a row that count as settled
constexpr GLuint kProbedNames = 2048;                        // GL names the census asks at least
constexpr int kTolerance16F = 2;                             // per channel, RGBA16F against RGBA8 (of 255)
constexpr double kFlippedShare = 0.01;  // pixels of flipped cells allowed there in the network modes

const char* const kModes[] = {"Auto", "AI Person", "Input Alpha", "Whole Frame"};
bool networkMode(const std::string& mode) { return mode == "Auto" || mode == "AI Person"; }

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

struct Difference {
    int worst = 0;
    long pixels = 0;  // pixels with a channel off by more than the tolerance
    std::string first;
};

Difference compare(const Pixels& a, const Pixels& b, int width, int tolerance = 0) {
    Difference d;
    if (a.size() != b.size()) {
        d.first = "sizes differ";
        d.pixels = -1;
        return d;
    }
    for (size_t i = 0; i < a.size(); i += 4) {
        int worst = 0;
        for (size_t c = 0; c < 4; ++c) worst = std::max(worst, std::abs(a[i + c] - b[i + c]));
        d.worst = std::max(d.worst, worst);
        if (worst <= tolerance) continue;
        if (d.pixels++ == 0) {
            const size_t p = i / 4;
            d.first = "first at x " + std::to_string(p % static_cast<size_t>(width)) + ", y " +
                      std::to_string(p / static_cast<size_t>(width)) + " (off by " + std::to_string(worst) + ")";
        }
    }
    return d;
}

#define EXPECT_SAME_PICTURE(a, b, width, tolerance, what)                                                        \
    do {                                                                                                         \
        const Difference d_ = compare((a), (b), (width), (tolerance));                                           \
        EXPECT_EQ(d_.pixels, 0) << (what) << ": " << d_.pixels << " pixels differ, largest " << d_.worst << ", " \
                                << d_.first;                                                                     \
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

fxhost::Image mirrored(const fxhost::Image& photo) {
    fxhost::Image m = photo;
    for (int y = 0; y < photo.height; ++y)
        for (int x = 0; x < photo.width; ++x)
            std::memcpy(&m.rgba[(static_cast<size_t>(y) * photo.width + x) * 4],
                        &photo.rgba[(static_cast<size_t>(y) * photo.width + (photo.width - 1 - x)) * 4], 4);
    return m;
}

// The host's input texture; `halfFloat` makes it RGBA16F holding the same values.
fxhost::InputTexture makeInput(const fxhost::Image& photo, bool halfFloat = false) {
    fxhost::InputTexture t;
    std::string why;
    const Pixels bytes = fxhost::toGlPixels(photo);
    EXPECT_TRUE(t.create(bytes.data(), photo.width, photo.height, photo.width, photo.height, why)) << why;
    if (halfFloat) {
        std::vector<float> values(bytes.begin(), bytes.end());
        for (float& v : values) v /= 255.f;
        glBindTexture(GL_TEXTURE_2D, t.name);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, photo.width, photo.height, 0, GL_RGBA, GL_FLOAT, values.data());
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    return t;
}

fxhost::OutputTarget makeOutput(int width, int height, bool halfFloat = false) {
    fxhost::OutputTarget o;
    std::string why;
    EXPECT_TRUE(o.create(width, height, why)) << why;
    if (halfFloat) {
        glBindTexture(GL_TEXTURE_2D, o.texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, width, height, 0, GL_RGBA, GL_FLOAT, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, o.framebuffer);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    return o;
}

// Random bytes in every pixel of the host's framebuffer, as a host that does
// not clear its output leaves it.
void fillWithGarbage(const fxhost::OutputTarget& o, std::mt19937& random) {
    Pixels junk(static_cast<size_t>(o.width) * static_cast<size_t>(o.height) * 4);
    for (uint8_t& b : junk) b = static_cast<uint8_t>(random());
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_2D, o.texture);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, o.width, o.height, GL_RGBA, GL_UNSIGNED_BYTE, junk.data());
    glBindTexture(GL_TEXTURE_2D, 0);
}

// ---- one instance as a host drives it -------------------------------------------

// Parameters as a host sets them, by name.
using Settings = std::vector<std::pair<const char*, std::string>>;

struct Player {
    fxhost::PluginHost host;

    bool open(int width, int height, const Settings& settings) {
        if (!host.load(PINPRINT_PLUGIN_PATH) || !host.createInstance(width, height)) {
            ADD_FAILURE() << host.error();
            return false;
        }
        for (const auto& [name, value] : settings)
            if (!host.setParam(name, value)) {
                ADD_FAILURE() << name << ": " << host.error();
                return false;
            }
        return true;
    }
    // One frame into `output` (cleared first unless `keep`), read back.
    bool frame(const fxhost::InputTexture& input, fxhost::OutputTarget& output, Pixels* out = nullptr,
               bool keep = false) {
        if (!keep) output.clear();
        if (!host.drawFrame(input, output)) {
            ADD_FAILURE() << host.error();
            return false;
        }
        if (out) output.read(*out);
        const GLenum error = glGetError();
        EXPECT_EQ(error, static_cast<GLenum>(GL_NO_ERROR)) << "after a frame";
        return error == GL_NO_ERROR;
    }
    void close() {
        host.destroyInstance();
        host.unload();
    }
};

// Frames paced like a 30 fps host until the output is settled: in the network
// modes it has first changed from the picture before any analysis (no person
// yet), then kStableFrames outputs in a row are identical. `before` runs ahead
// of every frame (host time, garbage, ...). Returns the settled picture.
Pixels settle(Player& p, const std::string& mode, const fxhost::InputTexture& input, fxhost::OutputTarget& output,
              const std::function<void(int)>& before = {}) {
    Pixels first, last, now;
    int same = 0;
    bool changed = !networkMode(mode);
    for (int i = 0; i < kMaxFrames; ++i) {
        if (before) before(i);
        if (!p.frame(input, output, &now)) return {};
        if (i == 0) first = now;
        changed = changed || now != first;
        same = changed && now == last ? same + 1 : 0;
        if (same >= kStableFrames) return now;
        last = now;
        std::this_thread::sleep_for(kFramePause);
    }
    ADD_FAILURE() << mode << ": the output did not settle within " << kMaxFrames
                  << " frames (no analysis arrived, or the picture keeps changing)";
    return {};
}

// The settled output of a fresh instance alone in the current context.
Pixels aloneOutput(const fxhost::Image& photo, int width, int height, const Settings& settings, bool halfIn = false,
                   bool halfOut = false) {
    Player p;
    fxhost::InputTexture input = makeInput(photo, halfIn);
    fxhost::OutputTarget output = makeOutput(width, height, halfOut);
    Pixels out;
    std::string mode = "Auto";
    for (const auto& [name, value] : settings)
        if (std::string(name) == "Person") mode = value;
    if (p.open(width, height, settings)) out = settle(p, mode, input, output);
    p.close();
    input.release();
    output.release();
    return out;
}

class HostPatterns : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_GL();
        person = loadPhoto("anne_helene.jpg");
        if (person.rgba.empty()) GTEST_SKIP() << "anne_helene.jpg not in " << PINPRINT_MEDIA_DIR;
        (void)fxhost::PluginHost::takeLogLines();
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
    if (other.rgba.empty()) GTEST_SKIP() << "messi5.jpg not in " << PINPRINT_MEDIA_DIR;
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
            Pixels first, last, now;
            int same = 0;
            bool settled = false;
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
        for (int i = 0; i < kMaxFrames && !(a.settled && b.settled); ++i) {
            for (Layer* layer : {&a, &b}) {
                layer->gl.makeCurrent();
                ASSERT_TRUE(layer->player.frame(layer->input, layer->output, &layer->now));
                if (i == 0) layer->first = layer->now;
                layer->same = layer->now != layer->first && layer->now == layer->last ? layer->same + 1 : 0;
                layer->settled = layer->settled || layer->same >= kStableFrames;
                layer->last = layer->now;
            }
            std::this_thread::sleep_for(kFramePause);
        }
        ASSERT_TRUE(a.settled && b.settled) << "the analyses did not arrive within " << kMaxFrames << " frames";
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
    constexpr uint32_t kMix = 9, kPerson = 10;  // the parameter list's literal order

    HomeContext home;
    ASSERT_TRUE(eglMakeCurrent(home.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    ASSERT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    const auto text = [](ffgl::Value v) { return std::string(v.pointer ? static_cast<const char*>(v.pointer) : ""); };
    ffgl::SetParamRecord set{kMix, ffgl::fromFloat(0.25f)};
    EXPECT_EQ(plug(ffgl::kSetParameter, ffgl::fromPointer(&set), instance).u32, ffgl::kSuccess);  // 8
    EXPECT_EQ(plug(ffgl::kGetParameter, ffgl::fromU32(kMix), instance).f32, 0.25f);               // 9
    EXPECT_EQ(text(plug(ffgl::kGetParameterDisplay, ffgl::fromU32(kMix), instance)), "25 %");     // 7
    set = {kPerson, ffgl::fromFloat(2.f)};
    EXPECT_EQ(plug(ffgl::kSetParameter, ffgl::fromPointer(&set), instance).u32, ffgl::kSuccess);
    EXPECT_EQ(text(plug(ffgl::kGetParameterDisplay, ffgl::fromU32(kPerson), instance)), "2.00");  // "%.2f" of an option
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    ffgl::StringRecord group{kPerson, buffer, sizeof buffer};
    EXPECT_EQ(plug(ffgl::kGetParameterGroup, ffgl::fromPointer(&group), nullptr).u32, ffgl::kSuccess);  // 50
    EXPECT_EQ(std::string(buffer, 7), "Person#");
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(plug(ffgl::kGetParameterDisplayName, ffgl::fromPointer(&group), instance).u32, ffgl::kSuccess);  // 51
    EXPECT_EQ(buffer[0], '#') << "an empty second name copies nothing";
    ffgl::ParamEventRecord events[4] = {};
    ffgl::ParamEventsRecord poll{4, events};
    EXPECT_EQ(plug(ffgl::kGetParameterEvents, ffgl::fromPointer(&poll), instance).u32, ffgl::kSuccess);  // 46
    EXPECT_EQ(poll.count, 0u);
    EXPECT_EQ(plug(ffgl::kGetParameterVisibility, ffgl::fromU32(kMix), instance).u32, 1u);  // 45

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
        for (const char* mix : {"1", "0.6", "0"}) {
            const std::string what = std::string("paper ") + paper + ", Mix " + mix;
            SCOPED_TRACE(what);
            const Settings settings = {{"Paper", paper}, {"Mix", mix}, {"Person", "Whole Frame"}};
            Player p;
            ASSERT_TRUE(p.open(kW, kH, settings));
            const Pixels clean = settle(p, "Whole Frame", input, output);
            Pixels dirty;
            for (int i = 0; i < kStableFrames; ++i) {
                fillWithGarbage(output, random);
                ASSERT_TRUE(p.frame(input, output, &dirty, true));
                EXPECT_SAME_PICTURE(dirty, clean, kW, 0, what);
            }
            p.close();
        }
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
    constexpr int kPaused = 100;  // frames at one host time before the picture changes
    constexpr double kFoundShare = 0.01;
    const Settings settings = {{"Person", "AI Person"}};
    const fxhost::Image moved = mirrored(person);
    const Pixels expected = aloneOutput(moved, kW, kH, settings);
    const Pixels before = aloneOutput(person, kW, kH, settings);
    ASSERT_FALSE(expected.empty());
    ASSERT_NE(expected, before) << "the mirrored picture must print differently";
    const struct {
        const char* name;
        std::function<double(int frame, bool changed)> seconds;  // < 0: no code 20
    } rows[] = {
        {"paused", [](int, bool) { return 12.5; }},
        {"backwards", [](int i, bool) { return 500.0 - i / 30.0; }},
        {"ten minutes forward", [](int i, bool changed) { return i / 30.0 + (changed ? 600.0 : 0.0); }},
        {"no code 20", [](int, bool) { return -1.0; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fxhost::InputTexture first = makeInput(person), second = makeInput(moved);
        fxhost::OutputTarget output = makeOutput(kW, kH);
        Player p;
        ASSERT_TRUE(p.open(kW, kH, settings));
        Pixels out;
        int frame = 0;
        const auto hostTime = [&](bool changed) {
            const double t = row.seconds(frame++, changed);
            if (t >= 0) {
                EXPECT_TRUE(p.host.setHostTime(t)) << p.host.error();
            }
        };
        for (int i = 0; i < kPaused; ++i) {
            hostTime(false);
            ASSERT_TRUE(p.frame(first, output, &out));
            std::this_thread::sleep_for(kFramePause);
        }
        EXPECT_SAME_PICTURE(out, before, kW, 0, "before the change");
        // The picture changes; its print must come, through the analysis.
        int found = -1;
        for (int i = 0; i < kMaxFrames && found < 0; ++i) {
            hostTime(true);
            ASSERT_TRUE(p.frame(second, output, &out));
            const long off = compare(out, expected, kW).pixels;
            if (off >= 0 && off <= static_cast<long>(kFoundShare * kW * kH)) found = i;
            std::this_thread::sleep_for(kFramePause);
        }
        EXPECT_GE(found, 0) << "the changed picture was not found within " << kMaxFrames << " frames; now "
                            << compare(out, expected, kW).pixels << " pixels differ";
        std::printf("[   INFO   ] host time %s: the changed picture printed after %d frames (%.0f ms apart)\n",
                    row.name, found + 1, static_cast<double>(kFramePause.count()));
        p.close();
        first.release();
        second.release();
        output.release();
    }
}

// ---- (7) the host's texture filter and wrap -----------------------------------------

// The host owns its input texture's parameters: GL_NEAREST or GL_REPEAT there
// print exactly what a linear, clamped texture prints, in every person mode,
// and the host finds its parameters as it set them.
TEST_F(HostPatterns, HostTextureFilterAndWrapChangeNothing) {
    constexpr int kW = 320, kH = 180;  // another size and aspect than the picture's
    const struct {
        const char* name;
        GLint filter, wrap;
    } rows[] = {{"GL_NEAREST", GL_NEAREST, GL_CLAMP_TO_EDGE},
                {"GL_REPEAT", GL_LINEAR, GL_REPEAT},
                {"GL_NEAREST and GL_REPEAT", GL_NEAREST, GL_REPEAT}};
    for (const char* mode : kModes) {
        const Settings settings = {{"Person", mode}};
        const Pixels linear = aloneOutput(person, kW, kH, settings);
        ASSERT_FALSE(linear.empty()) << mode;
        for (const auto& row : rows) {
            const std::string what = std::string(mode) + ", host texture " + row.name;
            fxhost::InputTexture input = makeInput(person);
            fxhost::OutputTarget output = makeOutput(kW, kH);
            glBindTexture(GL_TEXTURE_2D, input.name);
            for (GLenum name : {GL_TEXTURE_MIN_FILTER, GL_TEXTURE_MAG_FILTER})
                glTexParameteri(GL_TEXTURE_2D, name, row.filter);
            for (GLenum name : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T}) glTexParameteri(GL_TEXTURE_2D, name, row.wrap);
            glBindTexture(GL_TEXTURE_2D, 0);
            Player p;
            ASSERT_TRUE(p.open(kW, kH, settings));
            const Pixels out = settle(p, mode, input, output);
            EXPECT_SAME_PICTURE(out, linear, kW, 0, what);
            p.close();
            glBindTexture(GL_TEXTURE_2D, input.name);
            const struct {
                GLenum name;
                GLint expected;
            } kept[] = {{GL_TEXTURE_MIN_FILTER, row.filter},
                        {GL_TEXTURE_MAG_FILTER, row.filter},
                        {GL_TEXTURE_WRAP_S, row.wrap},
                        {GL_TEXTURE_WRAP_T, row.wrap}};
            for (const auto& k : kept) {
                GLint v = 0;
                glGetTexParameteriv(GL_TEXTURE_2D, k.name, &v);
                EXPECT_EQ(v, k.expected) << what << ": the host's texture parameter 0x" << std::hex << k.name;
            }
            glBindTexture(GL_TEXTURE_2D, 0);
            input.release();
            output.release();
        }
    }
}

}  // namespace
