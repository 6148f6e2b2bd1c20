// host_patterns_dll DLL PERSON OTHER [CASE]: what the hosts VJs use do, played
// against the DLL through plugMain (fxhost::PluginHost, one per instance) on
// WGL, as tests/e2e/host_patterns_test.cpp plays it against the Linux library:
//  2. two instances in two contexts, once sharing objects and once not,
//     frames interleaved, "AI Person": each output is the one its instance
//     gives alone; no GL error; each context holds afterwards exactly the
//     named GL objects it held before (gl_names.h); no analysis thread left;
//  3. one instance alternating 1920 x 1080 and 640 x 480 with code 23 before
//     every frame: both pictures the steady ones once settled; the live GL
//     objects and the private memory flat over kAlternations frames;
//  4. codes 8, 9, 7, 50, 51, 46 and 45 answered right with no context current;
//  5. a host framebuffer full of garbage prints exactly the cleared output,
//     for every paper, Mix 1, below 1 and 0;
//  6. RGBA16F input into RGBA16F and RGBA8 framebuffers: within 2/255 of the
//     RGBA8 run in every person mode (a few flipped cells in the network modes);
//  7. host time paused, backwards, ten minutes forward, and no code 20: frames
//     draw and the analysis finds a changed picture;
//  8. a GL_NEAREST and a GL_REPEAT host texture print what a linear, clamped
//     one prints in every person mode, and keep their parameters.
// Nothing may be logged. One "ok" or "FAIL" line per case (CASE: only the
// case of that name); exit status 1 on any failure.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <GL/glew.h>
#include <GL/wglew.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fx/analysis_worker.h"
#include "gl_names.h"
#include "gl_surfaces.h"
#include "headless_gl.h"
#include "image_io.h"
#include "platform.h"
#include "plugin/ffgl_abi.h"
#include "plugin_host.h"

namespace {

using Pixels = std::vector<uint8_t>;  // RGBA8, rows bottom-up

constexpr auto kFramePause = std::chrono::milliseconds(35);  // past the analysis' 1/30 s
constexpr int kMaxFrames = 300;                              // bound of every wait for the analysis, with a message
constexpr int kStableFrames = 3;                             // identical outputs in a row that count as settled
constexpr int kTolerance16F = 2;                             // per channel, RGBA16F against RGBA8 (of 255)
constexpr double kFlippedShare = 0.01;  // pixels of flipped cells allowed there in the network modes
constexpr int kAlternations = 600;      // frames at alternating sizes (the Linux suite draws 3000)
constexpr double kMaxGrowthMiB = 16.0;

const char* const kModes[] = {"Auto", "AI Person", "Input Alpha", "Whole Frame"};
bool networkMode(const std::string& mode) { return mode == "Auto" || mode == "AI Person"; }

std::string dllPath;
int failures = 0;
void fail(const std::string& what) {
    if (++failures <= 40) std::printf("     %s\n", what.c_str());
}

// The case's line: "ok" when it added no failure.
void report(int before, const std::string& text) {
    std::printf("%s %s\n", failures == before ? "ok  " : "FAIL", text.c_str());
}

bool noGlError(const std::string& after) {
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) fail("GL error 0x" + std::to_string(error) + " " + after);
    return error == GL_NO_ERROR;
}

fxhost::GlNameCounts census() {
    fxhost::GlNameCounts counts{};
    std::string error;
    if (!fxhost::countGlNames(counts, error)) fail(error);
    return counts;
}

// Nothing of the plugin's is left in the process: no analysis thread, no log line.
void processClean(const std::string& after) {
    if (const long workers = fxhost::platform::threadsNamed(fx::kWorkerThreadName); workers != 0)
        fail(std::to_string(workers) + " analysis thread(s) left after " + after);
    for (const std::string& line : fxhost::PluginHost::takeLogLines()) fail("logged during " + after + ": " + line);
}

// ---- WGL contexts ----------------------------------------------------------------

// A 4.1 core context on the home context's window, sharing objects with `share` or not.
struct Context {
    HDC dc = nullptr;
    HGLRC context = nullptr;

    bool create(HGLRC share) {
        dc = wglGetCurrentDC();
        const auto createAttribs = reinterpret_cast<PFNWGLCREATECONTEXTATTRIBSARBPROC>(
            reinterpret_cast<void*>(wglGetProcAddress("wglCreateContextAttribsARB")));
        const int attribs[] = {WGL_CONTEXT_MAJOR_VERSION_ARB,
                               4,
                               WGL_CONTEXT_MINOR_VERSION_ARB,
                               1,
                               WGL_CONTEXT_PROFILE_MASK_ARB,
                               WGL_CONTEXT_CORE_PROFILE_BIT_ARB,
                               WGL_CONTEXT_FLAGS_ARB,
                               WGL_CONTEXT_FORWARD_COMPATIBLE_BIT_ARB,
                               0};
        context = createAttribs ? createAttribs(dc, share, attribs) : nullptr;
        if (!context) fail("cannot create a second WGL context");
        return context && makeCurrent();
    }
    bool makeCurrent() const { return wglMakeCurrent(dc, context) != FALSE; }
    void destroy() {
        if (!context) return;
        wglMakeCurrent(nullptr, nullptr);
        wglDeleteContext(context);
        context = nullptr;
    }
};

// The program's own context, current again when a case used others.
struct HomeContext {
    HDC dc = wglGetCurrentDC();
    HGLRC context = wglGetCurrentContext();
    ~HomeContext() { wglMakeCurrent(dc, context); }
};

// ---- pictures ----------------------------------------------------------------------

struct Difference {
    int worst = 0;
    long pixels = 0;  // pixels with a channel off by more than the tolerance; -1: sizes differ
};

Difference compare(const Pixels& a, const Pixels& b, int tolerance = 0) {
    Difference d;
    if (a.size() != b.size() || a.empty()) return {0, -1};
    for (size_t i = 0; i < a.size(); i += 4) {
        int worst = 0;
        for (size_t c = 0; c < 4; ++c) worst = std::max(worst, std::abs(a[i + c] - b[i + c]));
        d.worst = std::max(d.worst, worst);
        d.pixels += worst > tolerance ? 1 : 0;
    }
    return d;
}

bool samePicture(const Pixels& a, const Pixels& b, const std::string& what) {
    const Difference d = compare(a, b);
    if (d.pixels != 0)
        fail(what + ": " +
             (d.pixels < 0 ? std::string("no picture or sizes differ")
                           : std::to_string(d.pixels) + " pixels differ, largest " + std::to_string(d.worst)));
    return d.pixels == 0;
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
    if (!t.create(bytes.data(), photo.width, photo.height, photo.width, photo.height, why)) fail(why);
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
    if (!o.create(width, height, why)) fail(why);
    if (halfFloat) {
        glBindTexture(GL_TEXTURE_2D, o.texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, width, height, 0, GL_RGBA, GL_FLOAT, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, o.framebuffer);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) fail("RGBA16F framebuffer incomplete");
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    return o;
}

// Random bytes in every pixel of the host's framebuffer, as a host that does
// not clear its output leaves it.
void fillWithGarbage(const fxhost::OutputTarget& o, std::mt19937& random) {
    Pixels junk(static_cast<size_t>(o.width) * static_cast<size_t>(o.height) * 4);
    for (uint8_t& b : junk) b = static_cast<uint8_t>(random());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glBindTexture(GL_TEXTURE_2D, o.texture);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, o.width, o.height, GL_RGBA, GL_UNSIGNED_BYTE, junk.data());
    glBindTexture(GL_TEXTURE_2D, 0);
}

// ---- one instance as a host drives it -------------------------------------------

using Settings = std::vector<std::pair<const char*, std::string>>;

struct Player {
    fxhost::PluginHost host;

    bool open(int width, int height, const Settings& settings) {
        if (!host.load(dllPath) || !host.createInstance(width, height)) {
            fail(host.error());
            return false;
        }
        for (const auto& [name, value] : settings)
            if (!host.setParam(name, value)) {
                fail(std::string(name) + ": " + host.error());
                return false;
            }
        return true;
    }
    // One frame into `output` (cleared first unless `keep`), read back.
    bool frame(const fxhost::InputTexture& input, fxhost::OutputTarget& output, Pixels* out = nullptr,
               bool keep = false) {
        if (!keep) output.clear();
        if (!host.drawFrame(input, output)) {
            fail(host.error());
            return false;
        }
        if (out) output.read(*out);
        return noGlError("after a frame");
    }
    void close() {
        host.destroyInstance();
        host.unload();
    }
};

// Frames paced like a 30 fps host until the output is settled: in the network
// modes it has first changed from the picture before any analysis, then
// kStableFrames outputs in a row are identical. Empty when it never settles.
Pixels settle(Player& p, const std::string& mode, const fxhost::InputTexture& input, fxhost::OutputTarget& output) {
    Pixels first, last, now;
    int same = 0;
    bool changed = !networkMode(mode);
    for (int i = 0; i < kMaxFrames; ++i) {
        if (!p.frame(input, output, &now)) return {};
        if (i == 0) first = now;
        changed = changed || now != first;
        same = changed && now == last ? same + 1 : 0;
        if (same >= kStableFrames) return now;
        last = now;
        std::this_thread::sleep_for(kFramePause);
    }
    fail(mode + ": the output did not settle within " + std::to_string(kMaxFrames) + " frames");
    return {};
}

Settings person(const char* mode) { return {{"Person", mode}}; }

// The settled output of a fresh instance alone in the current context.
Pixels aloneOutput(const fxhost::Image& photo, int width, int height, const char* mode, bool halfIn = false,
                   bool halfOut = false) {
    Player p;
    fxhost::InputTexture input = makeInput(photo, halfIn);
    fxhost::OutputTarget output = makeOutput(width, height, halfOut);
    Pixels out;
    if (p.open(width, height, person(mode))) out = settle(p, mode, input, output);
    p.close();
    input.release();
    output.release();
    return out;
}

// ---- the cases ---------------------------------------------------------------------

void twoContexts(const fxhost::Image& photoA, const fxhost::Image& photoB) {
    const int before = failures;
    constexpr int kW = 256, kH = 144;
    const Pixels alone[2] = {aloneOutput(photoA, kW, kH, "AI Person"), aloneOutput(photoB, kW, kH, "AI Person")};
    if (alone[0] == alone[1]) fail("the two pictures must print differently");
    std::string figures;
    for (const bool shared : {true, false}) {
        const std::string what = shared ? "contexts sharing objects" : "contexts sharing nothing";
        HomeContext home;
        struct Layer {
            Context gl;
            Player player;
            fxhost::InputTexture input;
            fxhost::OutputTarget output;
            fxhost::GlNameCounts before{};
            Pixels first, last, now;
            int same = 0;
            bool settled = false;
        } layers[2];
        if (!layers[0].gl.create(nullptr) || !layers[1].gl.create(shared ? layers[0].gl.context : nullptr)) return;
        for (int k = 0; k < 2; ++k) {
            Layer& l = layers[k];
            l.gl.makeCurrent();
            l.input = makeInput(k == 0 ? photoA : photoB);
            l.output = makeOutput(kW, kH);
        }
        // The host's own objects are there; anything more is the plugin's.
        for (Layer& l : layers) {
            l.gl.makeCurrent();
            l.before = census();
        }
        bool opened = true;
        for (Layer& l : layers) {
            l.gl.makeCurrent();
            opened = l.player.open(kW, kH, person("AI Person")) && opened;
        }
        int frames = 0;
        for (; opened && frames < kMaxFrames && !(layers[0].settled && layers[1].settled); ++frames) {
            for (Layer& l : layers) {
                l.gl.makeCurrent();
                if (!l.player.frame(l.input, l.output, &l.now)) break;
                if (frames == 0) l.first = l.now;
                l.same = l.now != l.first && l.now == l.last ? l.same + 1 : 0;
                l.settled = l.settled || l.same >= kStableFrames;
                l.last = l.now;
            }
            std::this_thread::sleep_for(kFramePause);
        }
        if (!(layers[0].settled && layers[1].settled))
            fail(what + ": the analyses did not arrive within " + std::to_string(kMaxFrames) + " frames");
        samePicture(layers[0].now, alone[0], what + ", instance A against A alone");
        samePicture(layers[1].now, alone[1], what + ", instance B against B alone");
        for (Layer& l : layers) {
            l.gl.makeCurrent();
            const fxhost::GlNameCounts during = census();
            const auto vao = static_cast<size_t>(fxhost::GlName::VertexArray);
            if (during[vao] <= l.before[vao]) fail(what + ": the census does not see the instance's vertex arrays");
            l.player.host.destroyInstance();
        }
        processClean(what);
        for (Layer& l : layers) {
            l.gl.makeCurrent();
            const fxhost::GlNameCounts after = census();
            if (after != l.before)
                fail(what + ": left in its context: " + fxhost::describeGlNames(after) + "; before " +
                     fxhost::describeGlNames(l.before));
            noGlError(what + " after the teardown");
        }
        for (Layer& l : layers) {  // the host's objects go only once both contexts were counted
            l.gl.makeCurrent();
            l.player.host.unload();
            l.input.release();
            l.output.release();
        }
        layers[1].gl.destroy();
        layers[0].gl.destroy();
        figures += what + ": settled after " + std::to_string(frames) + " frames; ";
    }
    report(before, "two instances in two contexts, \"AI Person\": " + figures +
                       "each output its alone output, nothing left in either context");
}

void twoSizes(const fxhost::Image& photo) {
    const int before = failures;
    struct Size {
        int width, height;
    };
    constexpr Size kSizes[2] = {{1920, 1080}, {640, 480}};
    Pixels steady[2];
    for (int s = 0; s < 2; ++s) steady[s] = aloneOutput(photo, kSizes[s].width, kSizes[s].height, "AI Person");
    fxhost::InputTexture input = makeInput(photo);
    fxhost::OutputTarget outputs[2] = {makeOutput(kSizes[0].width, kSizes[0].height),
                                       makeOutput(kSizes[1].width, kSizes[1].height)};
    const fxhost::GlNameCounts empty = census();
    Player p;
    Pixels out;
    const auto draw = [&](int i, bool read) {
        const int s = i % 2;
        if (!p.host.resize(kSizes[s].width, kSizes[s].height)) fail(p.host.error());
        return p.frame(input, outputs[s], read ? &out : nullptr);
    };
    bool settled[2] = {false, false};
    if (p.open(kSizes[0].width, kSizes[0].height, person("AI Person")))
        for (int i = 0; i < 2 * kMaxFrames && !(settled[0] && settled[1]); ++i) {
            if (!draw(i, true)) break;
            settled[i % 2] = out == steady[i % 2];
            std::this_thread::sleep_for(kFramePause);
        }
    if (!(settled[0] && settled[1]))
        fail("the two sizes did not print their steady pictures within " + std::to_string(2 * kMaxFrames) + " frames");
    glFinish();
    const fxhost::GlNameCounts warm = census();
    const double warmMiB = static_cast<double>(fxhost::platform::processMemoryBytes()) / (1024.0 * 1024.0);
    for (int i = 0; i < kAlternations && failures == before; ++i) {
        const bool read = i >= kAlternations - 2;
        if (!draw(i, read)) break;
        glFinish();  // the host's swap: no queue of unfinished frames
        if (read) samePicture(out, steady[i % 2], "frame " + std::to_string(i) + " at its size");
    }
    const fxhost::GlNameCounts end = census();
    const double growth = static_cast<double>(fxhost::platform::processMemoryBytes()) / (1024.0 * 1024.0) - warmMiB;
    if (end != warm)
        fail("live objects grew: " + fxhost::describeGlNames(end) + " against " + fxhost::describeGlNames(warm));
    if (growth > kMaxGrowthMiB) fail("private memory grew");
    p.host.destroyInstance();
    if (census() != empty) fail("GL objects left after the instance");
    noGlError("after the alternating sizes");
    p.host.unload();
    processClean("the alternating sizes");
    input.release();
    for (auto& o : outputs) o.release();
    char text[256];
    std::snprintf(text, sizeof text,
                  "%d frames alternating 1920 x 1080 and 640 x 480 with code 23: both steady pictures, private "
                  "memory %+.1f MiB after the warm-up, %s",
                  kAlternations, growth, fxhost::describeGlNames(end).c_str());
    report(before, text);
}

void noContextCurrent() {
    const int before = failures;
    using namespace ffgl;
    std::string why;
    void* library = fxhost::platform::openLibrary(fxhost::platform::pluginLoadPath(dllPath), why);
    auto plug = library ? reinterpret_cast<PlugMainFn>(fxhost::platform::findSymbol(library, "plugMain")) : nullptr;
    if (!plug) {
        fail("cannot load " + dllPath + ": " + why);
        report(before, "parameter codes with no context current");
        return;
    }
    const auto expect = [](bool held, const char* what) {
        if (!held) fail(what);
    };
    expect(plug(kInitialiseV2, fromU32(0), nullptr).u32 == kSuccess, "code 34 refused");
    const ViewportRecord viewport{0, 0, 64, 36};
    const Value made = plug(kInstantiateGL, fromPointer(&viewport), nullptr);
    void* instance = made.u32 == kFailure ? nullptr : made.pointer;
    expect(instance != nullptr, "no instance");
    constexpr uint32_t kMix = 9, kPerson = 10;  // the parameter list's literal order
    if (instance) {
        HomeContext home;
        wglMakeCurrent(nullptr, nullptr);
        expect(wglGetCurrentContext() == nullptr, "a context is still current");
        const auto text = [](Value v) { return std::string(v.pointer ? static_cast<const char*>(v.pointer) : ""); };
        SetParamRecord set{kMix, fromFloat(0.25f)};
        expect(plug(kSetParameter, fromPointer(&set), instance).u32 == kSuccess, "code 8 refused");
        expect(plug(kGetParameter, fromU32(kMix), instance).f32 == 0.25f, "code 9: Mix is not 0.25");
        expect(text(plug(kGetParameterDisplay, fromU32(kMix), instance)) == "25 %", "code 7: Mix is not \"25 %\"");
        set = {kPerson, fromFloat(2.f)};
        expect(plug(kSetParameter, fromPointer(&set), instance).u32 == kSuccess, "code 8 refused the option");
        expect(text(plug(kGetParameterDisplay, fromU32(kPerson), instance)) == "2.00",
               "code 7: Person is not \"2.00\"");
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        StringRecord group{kPerson, buffer, sizeof buffer};
        expect(plug(kGetParameterGroup, fromPointer(&group), nullptr).u32 == kSuccess, "code 50 refused");
        expect(std::string(buffer, 7) == "Person#", "code 50: Person's group is not \"Person\"");
        std::memset(buffer, '#', sizeof buffer);
        expect(plug(kGetParameterDisplayName, fromPointer(&group), instance).u32 == kSuccess, "code 51 refused");
        expect(buffer[0] == '#', "code 51: an empty second name copied something");
        ParamEventRecord events[4] = {};
        ParamEventsRecord poll{4, events};
        expect(plug(kGetParameterEvents, fromPointer(&poll), instance).u32 == kSuccess && poll.count == 0,
               "code 46: not zero events");
        expect(plug(kGetParameterVisibility, fromU32(kMix), instance).u32 == 1u, "code 45: Mix not visible");
        wglMakeCurrent(home.dc, home.context);
        expect(plug(kDeinstantiateGL, fromU32(0), instance).u32 == kSuccess, "code 19 refused");
    }
    plug(kDeinitialise, fromU32(0), nullptr);
    fxhost::platform::closeLibrary(library);
    processClean("the parameter codes");
    report(before, "codes 8, 9, 7, 50, 51, 46 and 45 with no context current answered right");
}

void garbage(const fxhost::Image& photo) {
    const int before = failures;
    constexpr int kW = 320, kH = 180;
    fxhost::InputTexture input = makeInput(photo);
    fxhost::OutputTarget output = makeOutput(kW, kH);
    std::mt19937 random(31);
    int cases = 0;
    for (const char* paper : {"Paper", "Black", "Transparent"})
        for (const char* mix : {"1", "0.6", "0"}) {
            const std::string what = std::string("paper ") + paper + ", Mix " + mix;
            Player p;
            if (p.open(kW, kH, {{"Paper", paper}, {"Mix", mix}, {"Person", "Whole Frame"}})) {
                const Pixels clean = settle(p, "Whole Frame", input, output);
                Pixels dirty;
                for (int i = 0; i < kStableFrames; ++i) {
                    fillWithGarbage(output, random);
                    if (p.frame(input, output, &dirty, true)) samePicture(dirty, clean, what);
                }
            }
            p.close();
            ++cases;
        }
    input.release();
    output.release();
    processClean("the garbage frames");
    report(before, "a framebuffer full of garbage (seed 31) prints the cleared output: " + std::to_string(cases) +
                       " papers and Mix values");
}

void halfFloat(const fxhost::Image& photo) {
    const int before = failures;
    constexpr int kW = 320, kH = 180;
    std::string figures;
    for (const char* mode : kModes) {
        const Pixels eightBit = aloneOutput(photo, kW, kH, mode);
        for (const bool halfOut : {true, false}) {
            const std::string what = std::string(mode) + ", RGBA16F into " + (halfOut ? "RGBA16F" : "RGBA8");
            const Difference d = compare(aloneOutput(photo, kW, kH, mode, true, halfOut), eightBit, kTolerance16F);
            const long allowed = networkMode(mode) ? static_cast<long>(kFlippedShare * kW * kH) : 0;
            if (d.pixels < 0 || d.pixels > allowed)
                fail(what + ": " + std::to_string(d.pixels) + " pixels beyond " + std::to_string(kTolerance16F) +
                     "/255 (largest " + std::to_string(d.worst) + "), allowed " + std::to_string(allowed));
            figures += what + " " + std::to_string(d.pixels) + " (largest " + std::to_string(d.worst) + "); ";
        }
    }
    processClean("the RGBA16F runs");
    report(before, "RGBA16F against RGBA8, pixels beyond 2/255: " + figures);
}

void hostTime(const fxhost::Image& photo) {
    const int before = failures;
    constexpr int kW = 256, kH = 144;
    constexpr int kPaused = 100;  // frames at one host time before the picture changes
    constexpr double kFoundShare = 0.01;
    const fxhost::Image moved = mirrored(photo);
    const Pixels expected = aloneOutput(moved, kW, kH, "AI Person");
    const Pixels earlier = aloneOutput(photo, kW, kH, "AI Person");
    if (expected == earlier) fail("the mirrored picture must print differently");
    const struct {
        const char* name;
        std::function<double(int frame, bool changed)> seconds;  // < 0: no code 20
    } rows[] = {
        {"paused", [](int, bool) { return 12.5; }},
        {"backwards", [](int i, bool) { return 500.0 - i / 30.0; }},
        {"ten minutes forward", [](int i, bool changed) { return i / 30.0 + (changed ? 600.0 : 0.0); }},
        {"no code 20", [](int, bool) { return -1.0; }},
    };
    std::string figures;
    for (const auto& row : rows) {
        fxhost::InputTexture first = makeInput(photo), second = makeInput(moved);
        fxhost::OutputTarget output = makeOutput(kW, kH);
        Player p;
        Pixels out;
        int frame = 0, found = -1;
        const auto hostTime = [&](bool changed) {
            const double t = row.seconds(frame++, changed);
            if (t >= 0 && !p.host.setHostTime(t)) fail(p.host.error());
        };
        if (p.open(kW, kH, person("AI Person"))) {
            for (int i = 0; i < kPaused; ++i) {
                hostTime(false);
                if (!p.frame(first, output, &out)) break;
                std::this_thread::sleep_for(kFramePause);
            }
            samePicture(out, earlier, std::string(row.name) + ", before the change");
            // The picture changes; its print must come, through the analysis.
            for (int i = 0; i < kMaxFrames && found < 0; ++i) {
                hostTime(true);
                if (!p.frame(second, output, &out)) break;
                const long off = compare(out, expected).pixels;
                if (off >= 0 && off <= static_cast<long>(kFoundShare * kW * kH)) found = i;
                std::this_thread::sleep_for(kFramePause);
            }
        }
        if (found < 0)
            fail(std::string(row.name) + ": the changed picture was not found within " + std::to_string(kMaxFrames) +
                 " frames");
        figures += std::string(row.name) + " " + std::to_string(found + 1) + "; ";
        p.close();
        first.release();
        second.release();
        output.release();
    }
    processClean("the host time runs");
    report(before,
           "host time odd, frames until the changed picture printed (35 ms apart): " + figures + "nothing logged");
}

void hostTextureState(const fxhost::Image& photo) {
    const int before = failures;
    constexpr int kW = 320, kH = 180;  // another size and aspect than the picture's
    const struct {
        const char* name;
        GLint filter, wrap;
    } rows[] = {{"GL_NEAREST", GL_NEAREST, GL_CLAMP_TO_EDGE},
                {"GL_REPEAT", GL_LINEAR, GL_REPEAT},
                {"GL_NEAREST and GL_REPEAT", GL_NEAREST, GL_REPEAT}};
    int cases = 0;
    for (const char* mode : kModes) {
        const Pixels linear = aloneOutput(photo, kW, kH, mode);
        for (const auto& row : rows) {
            const std::string what = std::string(mode) + ", host texture " + row.name;
            fxhost::InputTexture input = makeInput(photo);
            fxhost::OutputTarget output = makeOutput(kW, kH);
            glBindTexture(GL_TEXTURE_2D, input.name);
            for (GLenum name : {GL_TEXTURE_MIN_FILTER, GL_TEXTURE_MAG_FILTER})
                glTexParameteri(GL_TEXTURE_2D, name, row.filter);
            for (GLenum name : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T}) glTexParameteri(GL_TEXTURE_2D, name, row.wrap);
            glBindTexture(GL_TEXTURE_2D, 0);
            Player p;
            if (p.open(kW, kH, person(mode))) samePicture(settle(p, mode, input, output), linear, what);
            p.close();
            glBindTexture(GL_TEXTURE_2D, input.name);
            for (const auto& [name, expected] : {std::pair<GLenum, GLint>{GL_TEXTURE_MIN_FILTER, row.filter},
                                                 {GL_TEXTURE_MAG_FILTER, row.filter},
                                                 {GL_TEXTURE_WRAP_S, row.wrap},
                                                 {GL_TEXTURE_WRAP_T, row.wrap}}) {
                GLint v = 0;
                glGetTexParameteriv(GL_TEXTURE_2D, name, &v);
                if (v != expected) fail(what + ": the host's texture parameter " + std::to_string(name) + " changed");
            }
            glBindTexture(GL_TEXTURE_2D, 0);
            input.release();
            output.release();
            ++cases;
        }
    }
    processClean("the host texture states");
    report(before,
           "GL_NEAREST / GL_REPEAT host textures print the linear, clamped output and keep their "
           "parameters: " +
               std::to_string(cases) + " modes and states");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: host_patterns_dll DLL PERSON OTHER [CASE]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);  // progress shows also when a run is cut short
    dllPath = argv[1];
    fxhost::Image photos[2];
    std::string error;
    fxhost::HeadlessGl gl;
    if (!fxhost::loadImage(argv[2], photos[0], error) || !fxhost::loadImage(argv[3], photos[1], error) ||
        !gl.create()) {
        std::printf("FAIL set-up: %s%s\n", error.c_str(), gl.error().c_str());
        return 1;
    }
    std::printf("     GL %s\n", gl.describe().c_str());
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"two contexts", [&] { twoContexts(photos[0], photos[1]); }},
        {"two sizes", [&] { twoSizes(photos[0]); }},
        {"no context", [] { noContextCurrent(); }},
        {"garbage", [&] { garbage(photos[0]); }},
        {"RGBA16F", [&] { halfFloat(photos[0]); }},
        {"host time", [&] { hostTime(photos[0]); }},
        {"texture state", [&] { hostTextureState(photos[0]); }},
    };
    for (const auto& [name, run] : cases) {
        if (argc > 4 && name != std::string(argv[4])) continue;
        const auto start = std::chrono::steady_clock::now();
        run();
        std::printf("     (%s: %.1f s)\n", name,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return failures ? 1 : 0;
}
