// host_patterns_dll DLL PERSON OTHER [CASE]: what the hosts VJs use do, played
// against the DLL through plugMain (fxhost::PluginHost, one per instance) on
// WGL, as tests/e2e/host_patterns_test.cpp plays it against the Linux library:
//  2. two instances in two contexts, once sharing objects and once not,
//     frames interleaved, "AI Person": each output is the one its instance
//     gives alone; no GL error; each context holds afterwards exactly the
//     named GL objects it held before (gl_names.h); no analysis thread left;
//  3. one instance at several sizes in turn (1920 x 1080 and 640 x 480,
//     1920 x 1080 and 1080 x 1080 across the analysis' aspect line, and all
//     three, and those three at a quarter of the size), with code 23 before
//     every frame and with every size announced between frames: every size
//     its steady picture once settled and on the checked frames after; the
//     live GL objects and the private memory flat over kShortRun frames at
//     full size and kLongRun at a quarter;
//  4. codes 8, 9, 7, 50, 51, 46 and 45 answered right with no context current;
//  5. a host framebuffer full of garbage prints exactly the cleared output,
//     for every paper, Mix 1, below 1 and 0;
//  6. RGBA16F input into RGBA16F and RGBA8 framebuffers: within 2/255 of the
//     RGBA8 run in every person mode (at most kFlippedCells flipped dot cells
//     in the network modes);
//  7. host time paused, backwards, ten minutes forward, and no code 20: frames
//     draw and the analysis finds a changed picture, its first analysis
//     showing about as soon as with a normal 30 fps clock drawn beside them
//     (within kHostTimeSlack frames);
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

#include <chrono>
#include <cstdio>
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
#include "support/host_patterns.h"

namespace {

using namespace hostpatterns;

// Frames of each turn of sizes after its warm-up: short at full size, long at
// a quarter of it (kSizeTurns; the Linux suite draws 200 and 3000).
constexpr int kShortRun = 150, kLongRun = 600;
constexpr double kMaxGrowthMiB = 16.0;

std::string dllPath;
int failures = 0;
void printFailure(const std::string& what) {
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
        context = static_cast<HGLRC>(fxhost::createWglContext(dc, share, false));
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

bool samePicture(const Pixels& a, const Pixels& b, int width, const std::string& what) {
    const Difference d = compare(a, b, width);
    if (d.pixels != 0) fail(what + ": " + describe(d));
    return d.pixels == 0;
}

Settings person(const char* mode) { return {{"Person", mode}}; }

// ---- the cases ---------------------------------------------------------------------

void twoContexts(const fxhost::Image& photoA, const fxhost::Image& photoB) {
    const int before = failures;
    constexpr int kW = 256, kH = 144;
    const Pixels alone[2] = {aloneOutput(photoA, kW, kH, person("AI Person")),
                             aloneOutput(photoB, kW, kH, person("AI Person"))};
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
            Settling watch;
            Pixels now;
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
        for (; opened && frames < kMaxFrames && !(layers[0].watch.settled && layers[1].watch.settled); ++frames) {
            for (Layer& l : layers) {
                l.gl.makeCurrent();
                if (!l.player.frame(l.input, l.output, &l.now)) break;
                l.watch.see(l.now);
            }
            std::this_thread::sleep_for(kFramePause);
        }
        if (!(layers[0].watch.settled && layers[1].watch.settled))
            fail(what + ": the analyses did not arrive within " + std::to_string(kMaxFrames) + " frames");
        samePicture(layers[0].now, alone[0], kW, what + ", instance A against A alone");
        samePicture(layers[1].now, alone[1], kW, what + ", instance B against B alone");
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

// One turn of sizes as one row, as the Linux suite plays it: warm-up until
// every size prints its steady picture, then `frames` frames with the host's
// swap after each, the checked frames compared; live objects and private
// memory flat, nothing left after the instance. The row's figures.
std::string playSizes(const fxhost::Image& photo, const SizeTurn& turn, const Announcing& how, int frames,
                      SteadyPictures& steady) {
    const std::string row = std::string(turn.name) + ", " + how.name;
    const int before = failures;
    InTurn play(turn, how);
    for (int s = 0; s < turn.count; ++s)
        if (!(play.steady[s] = steady.at(photo, turn, s))) return row + ": no steady picture alone; ";
    fxhost::InputTexture input = makeInput(photo);
    const fxhost::GlNameCounts empty = census();
    Player p;
    const int warmUp =
        p.open(turn.sizes[0].width, turn.sizes[0].height, person("AI Person")) ? play.settle(p, input) : -1;
    glFinish();
    const fxhost::GlNameCounts warm = census();
    const double warmMiB = static_cast<double>(fxhost::platform::processMemoryBytes()) / (1024.0 * 1024.0);
    for (int i = 0; warmUp > 0 && i < frames && failures == before; ++i) {
        const bool read = checkedFrame(turn, i, frames);
        if (!play.draw(p, input, i, read)) break;
        glFinish();  // the host's swap: no queue of unfinished frames
        if (read) play.steadyAt(i);
    }
    const fxhost::GlNameCounts end = census();
    const double growth = static_cast<double>(fxhost::platform::processMemoryBytes()) / (1024.0 * 1024.0) - warmMiB;
    if (end != warm)
        fail(row + ": live objects grew: " + fxhost::describeGlNames(end) + " against " +
             fxhost::describeGlNames(warm));
    if (growth > kMaxGrowthMiB) fail(row + ": private memory grew");
    p.close();
    if (census() != empty) fail(row + ": GL objects left after the instance");
    noGlError("after " + row);
    processClean(row);
    input.release();
    if (warmUp < 0) return row + ": never steady; ";
    char text[160];
    std::snprintf(text, sizeof text, "%s: steady after %d frames, %d frames, %+.1f MiB; ", row.c_str(), warmUp, frames,
                  growth);
    return text;
}

void severalSizes(const fxhost::Image& photo) {
    const int before = failures;
    SteadyPictures steady;
    std::string figures;
    for (const SizeTurn& turn : kSizeTurns)
        for (const Announcing& how : kAnnouncing)
            figures += playSizes(photo, turn, how, &turn == &kSizeTurns[3] ? kLongRun : kShortRun, steady);
    report(before,
           "one instance at several sizes in turn, every size its steady picture: " + figures + "live objects flat");
}

void noContextCurrent() {
    const int before = failures;
    using namespace ffgl;
    std::string why;
    void* library = fxhost::platform::openLibrary(fxhost::platform::pluginLoadPath(dllPath), why);
    auto plug = library ? reinterpret_cast<PlugMainFn>(fxhost::platform::findSymbol(library, "plugMain")) : nullptr;
    const ViewportRecord viewport{0, 0, 64, 36};
    const Value made = plug && plug(kInitialiseV2, fromU32(0), nullptr).u32 == kSuccess
                           ? plug(kInstantiateGL, fromPointer(&viewport), nullptr)
                           : fromU32(kFailure);
    if (made.u32 == kFailure) {
        fail("no instance of " + dllPath + " " + why);
    } else {
        HomeContext home;
        wglMakeCurrent(nullptr, nullptr);
        if (wglGetCurrentContext()) fail("a context is still current");
        askParameterCodes(plug, made.pointer);
        wglMakeCurrent(home.dc, home.context);
        if (plug(kDeinstantiateGL, fromU32(0), made.pointer).u32 != kSuccess) fail("code 19 refused");
    }
    if (plug) plug(kDeinitialise, fromU32(0), nullptr);
    if (library) fxhost::platform::closeLibrary(library);
    processClean("the parameter codes");
    report(before, "codes 8, 9, 7, 50, 51, 46 and 45 with no context current answered right");
}

void garbage(const fxhost::Image& photo) {
    const int before = failures;
    fxhost::InputTexture input = makeInput(photo);
    fxhost::OutputTarget output = makeOutput(320, 180);
    std::mt19937 random(31);
    for (const char* paper : {"Paper", "Black", "Transparent"})
        for (const char* mix : {"1", "0.6", "0"}) playGarbage(input, output, paper, mix, random);
    input.release();
    output.release();
    processClean("the garbage frames");
    report(before,
           "a framebuffer full of garbage (seed 31) prints the cleared output: papers \"Paper\", \"Black\", "
           "\"Transparent\" at Mix 1, 0.6 and 0");
}

void halfFloat(const fxhost::Image& photo) {
    const int before = failures;
    constexpr int kW = 320, kH = 180;
    std::string figures;
    for (const char* mode : kModes) {
        const Pixels eightBit = aloneOutput(photo, kW, kH, person(mode));
        for (const bool halfOut : {true, false}) {
            const std::string what = std::string(mode) + ", RGBA16F into " + (halfOut ? "RGBA16F" : "RGBA8");
            figures += what + " " +
                       compareHalfFloat(what, networkMode(mode),
                                        aloneOutput(photo, kW, kH, person(mode), true, halfOut), eightBit, kW, kH) +
                       "; ";
        }
    }
    processClean("the RGBA16F runs");
    report(before, "RGBA16F against RGBA8: " + figures);
}

void hostTime(const fxhost::Image& photo) {
    const int before = failures;
    constexpr int kW = 256, kH = 144;
    const fxhost::Image moved = mirrored(photo);
    const Pixels expected = aloneOutput(moved, kW, kH, person("AI Person"));
    const Pixels printed = aloneOutput(photo, kW, kH, person("AI Person"));
    if (expected == printed) fail("the mirrored picture must print differently");
    const std::string figures = playHostTimeRows(photo, moved, printed, expected, kW, kH);
    processClean("the host time runs");
    report(before, "host time, frames until the changed picture's first analysis showed / it printed (35 ms apart): " +
                       figures + "; nothing logged");
}

void hostTextureState(const fxhost::Image& photo) {
    const int before = failures;
    constexpr int kW = 320, kH = 180;  // another size and aspect than the picture's
    for (const char* mode : kModes) {
        const Pixels linear = aloneOutput(photo, kW, kH, person(mode));
        for (const TextureStateRow& row : kTextureStateRows) playTextureState(photo, mode, row, linear, kW, kH);
    }
    processClean("the host texture states");
    report(before,
           "GL_NEAREST, GL_REPEAT and both in the host texture print the linear, clamped output in every "
           "person mode and keep their parameters");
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
    configure(dllPath, printFailure);
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"two contexts", [&] { twoContexts(photos[0], photos[1]); }},
        {"several sizes", [&] { severalSizes(photos[0]); }},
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
