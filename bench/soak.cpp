// Soak of the plugin through its dispatcher, in one process with a headless
// context: a long scripted show (parameters and person modes change every few
// frames, the input and viewport size now and then), then create/destroy
// cycles with the analysis running. After every teardown no GL object of any
// kind and no worker thread may be left; the resident memory is printed as a
// curve and must stay flat. Exit status 1 on any leak, failed call or growth.
//
//   pinprint_soak [--frames N] [--cycles N] [--every N] [--seed S] [--photo FILE]
//   (defaults: 100000 frames, 1000 cycles, a line every 10000 frames, seed 1)
//
// A crowd instead of the show and the cycles, as a busy show runs it:
//   pinprint_soak --minutes M [--instances N] [--size WxH] [--mode NAME] [--fps F]
//   (defaults: 4 instances at 1280x720 in "AI Person", frames unpaced)
// draws N instances of one size, one after another every frame, for M
// minutes, and prints per minute the results each instance took over (its
// masks that arrived; "-" where they cannot be counted), the resident memory
// and the threads. It fails when an instance analysing the photograph ("Auto",
// "AI Person") took over no result in a minute after the first, or when the
// resident memory grew from the end of the first minute to the last.
//
// Windows: the soak loads the DLL (--plugin FILE, default the one built
// beside it) and calls its plugMain, as a host does. The DLL's own counters
// are not exported, so its GL objects are counted twice from outside: by name
// through the shared context (gl_names.h; sync objects have no names, and a
// name never bound is no object yet) and at the DLL's imports, as they are
// made and deleted (tests/windows/dll_observer.h: every kind, fences and
// unbound names too). Its threads are counted by their description and at
// its imports; the memory is the private commit (PrivateUsage) that Windows
// reports.
#include <GL/glew.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fx/analysis_worker.h"
#include "gl_debug.h"
#include "gl_surfaces.h"
#include "headless_gl.h"
#include "image_io.h"
#include "platform.h"
#include "plugin/ffgl_kit.h"
#include "support/thread_census.h"
#include "support/wait_limit.h"
#if defined(_WIN32)
#include "dll_observer.h"
#include "gl_names.h"
#else
#include "fx/gl_resources.h"
#include "plugin/fx_plugin.h"
#endif

namespace {

using namespace ffgl;

// Growth of the resident set over the show that counts as a leak. The GL
// driver keeps caches of its own (shader variants), so a little is normal.
constexpr double kMaxGrowthMiB = 48.0;
// Under a sanitizer the resident set says nothing about leaks: freed blocks
// wait in its quarantine (hundreds of MiB), and its own leak check judges
// instead. The growth is still printed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kJudgeGrowth = false;
#else
constexpr bool kJudgeGrowth = true;
#endif
constexpr uint32_t kParamCount = 12;
constexpr uint32_t kMixParam = 9;
constexpr uint32_t kPersonParam = 10;
constexpr int kWarmUpAnalysisFrames = 10;  // at 30 fps: read-backs, fences and results have all run
// The "Person" options in the order of their values.
constexpr std::array<const char*, 4> kPersonModes = {"Auto", "AI Person", "Input Alpha", "Whole Frame"};

struct Options {
    long frames = 100000;
    long cycles = 1000;
    long every = 10000;
    unsigned seed = 1;
    double fps = 0.0;  // > 0: frames paced on the wall clock, as a host's display does
    std::string photo = std::string(PINPRINT_MEDIA_DIR) + "/messi5.jpg";
    double minutes = 0.0;  // > 0: the crowd instead of the show and the cycles
    int instances = 4;
    int width = 1280, height = 720;
    int mode = 1;  // "AI Person"
#if defined(_WIN32)
    std::string plugin = PINPRINT_PLUGIN_PATH;
#endif
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!value) return false;
        if (arg == "--frames") o.frames = std::atol(value);
        else if (arg == "--cycles") o.cycles = std::atol(value);
        else if (arg == "--every") o.every = std::max(1L, std::atol(value));
        else if (arg == "--seed") o.seed = static_cast<unsigned>(std::atol(value));
        else if (arg == "--fps")
            o.fps = std::atof(value);
        else if (arg == "--photo") o.photo = value;
        else if (arg == "--minutes")
            o.minutes = std::atof(value);
        else if (arg == "--instances")
            o.instances = std::atoi(value);
        else if (arg == "--size") {
            if (std::sscanf(value, "%dx%d", &o.width, &o.height) != 2) return false;
        } else if (arg == "--mode") {
            o.mode = -1;
            for (size_t m = 0; m < kPersonModes.size(); ++m)
                if (std::strcmp(value, kPersonModes[m]) == 0) o.mode = static_cast<int>(m);
            if (o.mode < 0) return false;
        }
#if defined(_WIN32)
        else if (arg == "--plugin")
            o.plugin = value;
#endif
        else return false;
        ++i;
    }
    return o.frames >= 0 && o.cycles >= 0 && o.instances > 0 && o.width > 0 && o.height > 0;
}

#if defined(_WIN32)
double residentMiB() { return static_cast<double>(fxhost::platform::processMemoryBytes()) / (1024.0 * 1024.0); }
long threads() { return fxhost::platform::processThreads(); }

PlugMainFn plugMain = nullptr;
// The context's named objects before the plugin's first call: the host's own.
fxhost::GlNameCounts hostObjects{};

bool loadPlugin(const std::string& path, std::string& error) {
    void* library = fxhost::platform::openLibrary(path, error);
    plugMain = library ? reinterpret_cast<PlugMainFn>(fxhost::platform::findSymbol(library, "plugMain")) : nullptr;
    if (library && !plugMain) error = path + " has no plugMain";
    return plugMain && dllobserver::watch(library, error) && fxhost::countGlNames(hostObjects, error);
}

std::string liveObjects(bool& any) {
    fxhost::GlNameCounts counts{};
    std::string error;
    if (!fxhost::countGlNames(counts, error)) {
        any = true;
        return error;
    }
    any = false;
    for (size_t k = 0; k < counts.size(); ++k) {
        counts[k] -= hostObjects[k];
        any = any || counts[k] != 0;
    }
    bool made = false;
    const std::string atImports = dllobserver::describeLive(made);
    any = any || made;
    return "by name " + fxhost::describeGlNames(counts) + "; made and not deleted " + atImports;
}
long madeObjects(fx::GlKind kind) { return dllobserver::madeGlObjects(kind); }
// The DLL starts no threads but its analysis threads.
long threadsStartedByPlugin() { return dllobserver::threadsRunning(); }

Value call(uint32_t code, const void* record, InstanceHandle instance) {
    return plugMain(code, fromPointer(const_cast<void*>(record)), instance);
}

// The DLL's instances are opaque: their results are not counted.
long resultsTakenOver(InstanceHandle) { return -1; }
#else
// A field of this process's /proc status, in its own unit (kB, or a count).
long procStatus(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
    return -1;
}
double residentMiB() { return static_cast<double>(procStatus("VmRSS")) / 1024.0; }
long threads() { return procStatus("Threads"); }

std::string liveObjects(bool& any) {
    static const char* const names[] = {"textures", "framebuffers", "programs", "vertex arrays",
                                        "buffers",  "fences",       "shaders",  "samplers"};
    static_assert(sizeof names / sizeof names[0] == static_cast<size_t>(fx::GlKind::Count));
    std::string text;
    any = false;
    for (int k = 0; k < static_cast<int>(fx::GlKind::Count); ++k) {
        const int n = fx::liveGlObjects(static_cast<fx::GlKind>(k));
        any = any || n != 0;
        text += std::to_string(n) + " " + names[k] + (k + 1 < static_cast<int>(fx::GlKind::Count) ? ", " : "");
    }
    return text;
}
long madeObjects(fx::GlKind kind) { return fx::madeGlObjects(kind); }
long threadsStartedByPlugin() { return 0; }  // the named ones below are all it starts

Value call(uint32_t code, const void* record, InstanceHandle instance) {
    return dispatch(code, fromPointer(const_cast<void*>(record)), instance);
}

long resultsTakenOver(InstanceHandle instance) {
    return static_cast<long>(static_cast<FxPlugin*>(static_cast<CFFGLPlugin*>(instance))->subject.resultsTakenOver());
}
#endif

// The plugin's analysis threads still alive: they carry fx::kWorkerThreadName.
long workerThreads() {
    return std::max(fxhost::platform::threadsNamed(fx::kWorkerThreadName), threadsStartedByPlugin());
}

// The photograph scaled to w x h (nearest texel), rows bottom-up.
std::vector<uint8_t> scaled(const fxhost::Image& photo, int w, int h) {
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                pixels[(static_cast<size_t>(y) * w + x) * 4 + c] =
                    photo.rgba[(static_cast<size_t>(photo.height - 1 - y * photo.height / h) * photo.width +
                                static_cast<size_t>(x * photo.width / w)) *
                                   4 +
                               static_cast<size_t>(c)];
    return pixels;
}

// The inputs a host may hand over: the photograph scaled into textures of
// several sizes, some larger than their picture.
struct Inputs {
    struct Entry {
        fxhost::InputTexture texture;
        TextureRecord record{};
    };
    std::array<Entry, 4> entries;
    bool create(const fxhost::Image& photo, std::string& error) {
        const int sizes[4][4] = {{160, 90, 160, 90}, {97, 131, 128, 256}, {64, 64, 64, 64}, {203, 51, 256, 64}};
        for (size_t i = 0; i < entries.size(); ++i) {
            const int w = sizes[i][0], h = sizes[i][1];
            const std::vector<uint8_t> pixels = scaled(photo, w, h);
            if (!entries[i].texture.create(pixels.data(), w, h, sizes[i][2], sizes[i][3], error)) return false;
            entries[i].record = {static_cast<uint32_t>(w), static_cast<uint32_t>(h), static_cast<uint32_t>(sizes[i][2]),
                                 static_cast<uint32_t>(sizes[i][3]), entries[i].texture.name};
        }
        return true;
    }
    void release() {
        for (Entry& e : entries) e.texture.release();
    }
};

// The host's swap: a host presents each frame and its swap chain lets at most
// one frame wait for the GPU, so the driver's queue of unfinished work stays
// short. This host does the same with a fence of its own per frame; without
// it a fast loop measures the driver's queue, not the plugin.
// With a frame rate, frames are also paced on the wall clock like a display's
// refresh: some drivers (zink) return cached memory to the system only after
// it has been unused for a while, which a loop faster than any display never
// allows.
struct HostSwap {
    GLsync previous = nullptr;
    double fps = 0.0;
    std::chrono::steady_clock::time_point next{};
    void present() {
        GLsync frame = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        waitFor(previous);
        previous = frame;
        if (fps > 0.0) {
            const auto now = std::chrono::steady_clock::now();
            const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(1.0 / fps));
            next = next < now - period ? now + period : next + period;  // a late frame does not make later ones rush
            std::this_thread::sleep_until(next);
        }
    }
    void drain() {
        waitFor(previous);
        previous = nullptr;
    }
    // Bounded like every wait of the tests: a stuck GPU, not a slow one.
    static void waitFor(GLsync fence) {
        if (!fence) return;
        const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(testenv::kWaitLimit);
        const GLenum status = glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, static_cast<GLuint64>(limit.count()));
        if (status != GL_ALREADY_SIGNALED && status != GL_CONDITION_SATISFIED) {
            std::fprintf(stderr, "soak: waited %lld s for the host's frame fence; it never passed\n",
                         static_cast<long long>(testenv::kWaitLimit.count()));
            std::exit(1);
        }
        glDeleteSync(fence);
    }
};

struct Soak {
    Options options;
    HostSwap swap;
    Inputs inputs;
    fxhost::OutputTarget target;
    int failures = 0;

    void fail(const std::string& what) {
        if (++failures <= 20) std::fprintf(stderr, "soak: %s\n", what.c_str());
    }
    void checkClean(const char* after) {
        bool any = false;
        const std::string live = liveObjects(any);
        if (any) fail(std::string("GL objects left after ") + after + ": " + live);
        if (const long threads = testenv::threadsLeft(workerThreads); threads != 0)
            fail(std::string("analysis threads after ") + after + ": " + std::to_string(threads));
    }

    InstanceHandle create(uint32_t w, uint32_t h) {
        const ViewportRecord viewport{0, 0, w, h};
        const Value made = call(kInstantiateGL, &viewport, nullptr);
        if (made.u32 == kFailure) fail("instance creation failed");
        return made.u32 == kFailure ? nullptr : made.pointer;
    }
    void destroy(InstanceHandle instance) {
        if (instance && call(kDeinstantiateGL, nullptr, instance).u32 != kSuccess) fail("destroy failed");
    }
    bool draw(InstanceHandle instance, TextureRecord& record) {
        const bool drawn = drawOnly(instance, record, target.framebuffer);
        swap.present();
        return drawn;
    }
    bool drawOnly(InstanceHandle instance, TextureRecord& record, uint32_t framebuffer) {
        TextureRecord* list[1] = {&record};
        const FrameRecord frame{1, list, framebuffer};
        return call(kProcessOpenGL, &frame, instance).u32 == kSuccess;
    }
    void set(InstanceHandle instance, uint32_t index, float value) {
        const SetParamRecord record{index, fromFloat(value)};
        if (call(kSetParameter, &record, instance).u32 != kSuccess) fail("parameter refused");
    }

    void show() {
        std::mt19937 random(options.seed);
        std::uniform_real_distribution<float> unit(0.f, 1.f);
        InstanceHandle instance = create(160, 90);
        if (!instance) return;
        size_t input = 0;
        // Growth is measured from the second report on: until then the worker
        // is still loading the networks of both frame shapes.
        double baseMiB = -1.0;
        double lastMiB = -1.0;
        int reports = 0;
        const auto started = std::chrono::steady_clock::now();
        std::printf("frame      RSS MiB   threads   live GL objects\n");
        for (long f = 1; f <= options.frames; ++f) {
            if (f % 5 == 0) {  // a control moves
                const auto index = static_cast<uint32_t>(random() % kParamCount);
                const float value = index == kPersonParam ? static_cast<float>(random() % 4)
                                    : index == kMixParam && random() % 8 == 0 ? 0.f
                                                                              : unit(random);
                set(instance, index, value);
            }
            if (f % 997 == 0) {  // the host changes the clip or the composition size
                input = random() % inputs.entries.size();
                const ViewportRecord viewport{0, 0, inputs.entries[input].record.width,
                                              inputs.entries[input].record.height};
                if (call(kResize, &viewport, instance).u32 != kSuccess) fail("resize refused");
            }
            if (!draw(instance, inputs.entries[input].record)) fail("frame " + std::to_string(f) + " failed");
            if (f % options.every == 0 || f == options.frames) {
                bool any = false;
                const double mib = residentMiB();
                if (++reports == 2) baseMiB = mib;
                lastMiB = mib;
                std::printf("%-10ld %8.1f %9ld   %s\n", f, mib, threads(), liveObjects(any).c_str());
                std::fflush(stdout);
            }
        }
        swap.drain();
        destroy(instance);
        checkClean("the show");
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double growth = baseMiB < 0.0 ? 0.0 : lastMiB - baseMiB;
        std::printf("show: %ld frames in %.1f s, resident growth from the second report to the last %.1f MiB\n",
                    options.frames, seconds, growth);
        if (kJudgeGrowth && growth > kMaxGrowthMiB) fail("resident memory grew by " + std::to_string(growth) + " MiB");
    }

    // Each cycle makes an instance, lets its analysis start on a frame or a
    // few, and destroys it while the worker may be busy.
    void cycles() {
        const auto started = std::chrono::steady_clock::now();
        double firstMiB = -1.0;
        for (long c = 1; c <= options.cycles; ++c) {
            InstanceHandle instance = create(160, 90);
            if (!instance) continue;
            set(instance, kPersonParam, 1.f);  // "AI Person"
            const int frames = 1 + static_cast<int>(c % 4);
            for (int i = 0; i < frames; ++i) {
                if (!draw(instance, inputs.entries[0].record)) fail("cycle frame failed");
                std::this_thread::sleep_for(std::chrono::milliseconds(c % 3 == 0 ? 34 : 1));
            }
            swap.drain();
            destroy(instance);
            checkClean(("cycle " + std::to_string(c)).c_str());
            if (c == 1) firstMiB = residentMiB();
            if (c % 100 == 0 || c == options.cycles) {
                std::printf("cycle %-6ld RSS %.1f MiB, threads %ld\n", c, residentMiB(), threads());
                std::fflush(stdout);
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const double growth = firstMiB < 0.0 ? 0.0 : residentMiB() - firstMiB;
        std::printf("cycles: %ld in %.1f s, resident growth after the first %.1f MiB\n", options.cycles, seconds,
                    growth);
        if (kJudgeGrowth && growth > kMaxGrowthMiB)
            fail("resident memory grew by " + std::to_string(growth) + " MiB over the cycles");
    }

    // The crowd: every instance draws the same input at the same size into
    // one target each frame, then the host presents.
    void crowd(const fxhost::Image& photo) {
        const Options& o = options;
        std::string error;
        fxhost::InputTexture input;
        fxhost::OutputTarget output;
        const std::vector<uint8_t> pixels = scaled(photo, o.width, o.height);
        if (!input.create(pixels.data(), o.width, o.height, o.width, o.height, error) ||
            !output.create(o.width, o.height, error)) {
            fail("crowd surfaces: " + error);
            input.release();
            return;
        }
        const auto w = static_cast<uint32_t>(o.width), h = static_cast<uint32_t>(o.height);
        TextureRecord record{w, h, w, h, input.name};
        std::vector<InstanceHandle> crowd;
        for (int i = 0; i < o.instances; ++i)
            if (InstanceHandle instance = create(w, h)) {
                set(instance, kPersonParam, static_cast<float>(o.mode));
                crowd.push_back(instance);
            }
        std::printf("crowd: %zu instances at %dx%d in \"%s\" for %.1f minutes\n", crowd.size(), o.width, o.height,
                    kPersonModes[static_cast<size_t>(o.mode)], o.minutes);
        std::printf("minute   frames   results taken over per instance   RSS MiB   threads\n");
        std::fflush(stdout);
        // "Auto" and "AI Person" run the network on an opaque photograph; the
        // other modes take over no results.
        const bool analyses = o.mode == 0 || o.mode == 1;
        std::vector<long> before(crowd.size(), 0);
        double firstMiB = -1.0, lastMiB = -1.0;
        long frames = 0, framesBefore = 0;
        const auto started = std::chrono::steady_clock::now();
        const auto minute = std::chrono::minutes(1);
        auto nextReport = started + minute;
        const auto end = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double, std::ratio<60>>(o.minutes));
        for (int m = 1; !crowd.empty();) {
            ++frames;
            for (InstanceHandle instance : crowd)
                if (!drawOnly(instance, record, output.framebuffer))
                    fail("frame " + std::to_string(frames) + " failed");
            swap.present();
            const auto now = std::chrono::steady_clock::now();
            if (now < nextReport && now < end) continue;
            std::string counts;
            bool silent = false;
            for (size_t i = 0; i < crowd.size(); ++i) {
                const long taken = resultsTakenOver(crowd[i]);
                if (i) counts += ' ';
                counts += taken < 0 ? std::string("-") : std::to_string(taken - before[i]);  // "-": not counted
                silent = silent || (taken >= 0 && taken == before[i]);
                before[i] = taken;
            }
            lastMiB = residentMiB();
            if (m == 1) firstMiB = lastMiB;
            std::printf("%-8d %6ld   %-32s %8.1f %9ld\n", m, frames - framesBefore, counts.c_str(), lastMiB, threads());
            std::fflush(stdout);
            if (silent && m > 1 && analyses) fail("minute " + std::to_string(m) + ": an instance took over no result");
            framesBefore = frames;
            nextReport += minute;
            ++m;
            if (now >= end) break;
        }
        swap.drain();
        for (InstanceHandle instance : crowd) destroy(instance);
        input.release();
        output.release();
        checkClean("the crowd");
        const double growth = firstMiB < 0.0 ? 0.0 : lastMiB - firstMiB;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("crowd: %ld frames in %.1f s, resident growth after the first minute %.1f MiB\n", frames, seconds,
                    growth);
        if (kJudgeGrowth && growth > kMaxGrowthMiB) fail("resident memory grew by " + std::to_string(growth) + " MiB");
    }
};

}  // namespace

int main(int argc, char** argv) {
    Soak soak;
    if (!parse(argc, argv, soak.options)) {
        std::fprintf(
            stderr,
            "usage: pinprint_soak [--frames N] [--cycles N] [--every N] [--seed S] [--fps F] [--photo FILE]\n"
            "       pinprint_soak --minutes M [--instances N] [--size WxH] [--mode NAME] [--fps F] [--photo FILE]\n");
        return 2;
    }
    soak.swap.fps = soak.options.fps;
    std::printf("seed %u\n", soak.options.seed);
    fxhost::Image photo;
    std::string error;
    if (!fxhost::loadImage(soak.options.photo, photo, error)) {
        std::fprintf(stderr, "soak: cannot read %s: %s\n", soak.options.photo.c_str(), error.c_str());
        return 1;
    }
    // A debug context: the driver's errors and high-severity reports are
    // failures (the first reports are printed as they come).
    fxhost::HeadlessGl gl;
    if (!gl.create(true)) {
        std::fprintf(stderr, "soak: no GL context: %s\n", gl.error().c_str());
        return 1;
    }
    fxhost::GlDriverReports driver{"soak"};
    if (!fxhost::collectGlDriverReports(driver))
        std::printf("soak: this GL driver offers no debug output; its errors are not checked\n");
    if (!soak.inputs.create(photo, error) || !soak.target.create(256, 256, error)) {
        std::fprintf(stderr, "soak: %s\n", error.c_str());
        return 1;
    }
#if defined(_WIN32)
    if (!loadPlugin(soak.options.plugin, error)) {
        std::fprintf(stderr, "soak: cannot use %s: %s\n", soak.options.plugin.c_str(), error.c_str());
        return 1;
    }
    std::printf("GL %s\n", gl.describe().c_str());
#endif
    // A warm-up instance that draws without analysis and then with it, and is
    // destroyed: its teardown is checked like every later one.
    // Its objects prove that every kind is counted: a kind none was seen of
    // would pass every later check blind.
    if (InstanceHandle warm = soak.create(160, 90)) {
        soak.set(warm, kPersonParam, 3.f);
        soak.draw(warm, soak.inputs.entries[0].record);
        soak.set(warm, kPersonParam, 1.f);
        for (int i = 0; i < kWarmUpAnalysisFrames; ++i) {
            soak.draw(warm, soak.inputs.entries[0].record);
            std::this_thread::sleep_for(std::chrono::milliseconds(34));
        }
        for (int k = 0; k < static_cast<int>(fx::GlKind::Count); ++k)
            if (madeObjects(static_cast<fx::GlKind>(k)) == 0)
                soak.fail(std::string("the counters saw no ") + fx::kGlKindNames[k] + " made by the warm-up instance");
        if (workerThreads() == 0) soak.fail("the counters see no analysis thread of the warm-up instance");
        soak.swap.drain();
        soak.destroy(warm);
    }
    soak.checkClean("the warm-up");

    if (soak.options.minutes > 0.0) {
        soak.crowd(photo);
    } else {
        soak.show();
        soak.cycles();
    }
    soak.inputs.release();
    soak.target.release();
    if (driver.serious)
        soak.fail("the GL driver reported " + std::to_string(driver.serious) + " errors or high-severity messages (" +
                  std::to_string(driver.all) + " reports in all, the first " +
                  std::to_string(fxhost::GlDriverReports::kPrinted) + " printed)");
    fxhost::disableGlDebugOutput();
    if (soak.failures) {
        std::fprintf(stderr, "soak: %d failure(s)\n", soak.failures);
        return 1;
    }
    std::printf("soak: no leaks, no failures\n");
    return 0;
}
