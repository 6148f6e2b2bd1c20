// dll_cycles DLL PHOTO [--cycles N]: the DLL's instance life cycles and its
// unloading, driven through plugMain as a host does, with nothing but what the
// process and the shared GL context show from outside the DLL:
//  1. unload with no analysis ever started: an instance draws in "Whole Frame"
//     (no worker may start), is destroyed, and FreeLibrary really unloads the
//     DLL (no module at its address any more); LoadLibrary then loads it again;
//  2. N cycles (default 300) with two instances at once in "AI Person": both
//     draw until both workers run, the first is destroyed, then the second
//     while its worker is on a frame (the worker is
//     suspended and its instruction pointer read; see `destroyMidFrame`);
//     after every cycle no thread named "pinprint-worker" and no GL object of
//     the DLL (counted by name, gl_names.h) is left, and the private memory
//     stays flat;
//  3. unload after workers ran: FreeLibrary leaves the DLL loaded (it pinned
//     itself), and a later LoadLibrary gives a DLL that draws and analyses again.
// Exit status 0 when all held.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <psapi.h>

#include <GL/glew.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "dll_observer.h"
#include "fx/analysis_worker.h"
#include "gl_names.h"
#include "gl_surfaces.h"
#include "headless_gl.h"
#include "image_io.h"
#include "platform.h"
#include "plugin/ffgl_abi.h"

namespace {

using namespace ffgl;

constexpr uint32_t kPersonParam = 10;
constexpr float kAiPerson = 1.f, kWholeFrame = 3.f;
// Private memory the cycles may gain after the first: the driver's own caches.
constexpr double kMaxGrowthMiB = 48.0;
// Frames one instance may draw before its analysis must have been seen:
// far more than any machine needs, so only a broken worker reaches it.
constexpr int kFrameBound = 20000;
constexpr int kLooksPerFrame = 1;
// Frames one cycle looks for its worker on a frame before it destroys the
// instance anyway. How often a look finds the worker running depends on how
// the scheduler interleaves the two threads, so a cycle that never saw it
// still counts as a cycle; the run fails when fewer than kMinMidFrameShare of
// its cycles destroyed an instance with its worker on a frame. Measured
// (300 or 150 cycles a run, llvmpipe, docs/windows.md): 100 % pinned to one
// CPU, 96-97 % on two CPUs each with a busy loop, 92-99 % unpinned on a
// machine with a load of 50-75; the lowest share seen in any run was
// 275 of 300. 85 % lies more than four standard deviations below that.
constexpr int kMidFrameSearch = 400;
constexpr double kMinMidFrameShare = 0.85;
constexpr size_t kKinds = static_cast<size_t>(fx::GlKind::Count);

int failures = 0;
void fail(const std::string& what) {
    if (++failures <= 20) std::printf("FAIL %s\n", what.c_str());
}

double privateMiB() { return static_cast<double>(fxhost::platform::processMemoryBytes()) / (1024.0 * 1024.0); }

struct Dll {
    std::string path;
    HMODULE module = nullptr;
    PlugMainFn plugMain = nullptr;
    uintptr_t begin = 0, end = 0;  // the loaded image

    bool load() {
        module = LoadLibraryA(path.c_str());
        plugMain = module ? reinterpret_cast<PlugMainFn>(reinterpret_cast<void*>(GetProcAddress(module, "plugMain")))
                          : nullptr;
        MODULEINFO info{};
        if (!plugMain || !K32GetModuleInformation(GetCurrentProcess(), module, &info, sizeof info)) {
            fail("cannot load " + path + " (error " + std::to_string(GetLastError()) + ")");
            return false;
        }
        if (std::string error; !dllobserver::watch(module, error)) {
            fail("cannot watch " + path + ": " + error);
            return false;
        }
        begin = reinterpret_cast<uintptr_t>(info.lpBaseOfDll);
        end = begin + info.SizeOfImage;
        return true;
    }
    // Whether code still lies at the address plugMain had.
    bool mapped() const {
        HMODULE found = nullptr;
        return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  reinterpret_cast<LPCWSTR>(begin), &found) != 0;
    }
    // As a host closes a plugin: code 2, then FreeLibrary.
    void unload() {
        if (plugMain(kDeinitialise, Value{}, nullptr).u32 != kSuccess) fail("deinitialise refused");
        FreeLibrary(module);
        module = nullptr;
    }
    bool contains(uintptr_t address) const { return address >= begin && address < end; }
};

// The loaded image of the system module `name`, as [begin, end).
std::pair<uintptr_t, uintptr_t> systemModule(const wchar_t* name) {
    MODULEINFO info{};
    HMODULE module = GetModuleHandleW(name);
    if (!module || !K32GetModuleInformation(GetCurrentProcess(), module, &info, sizeof info)) return {0, 0};
    const auto begin = reinterpret_cast<uintptr_t>(info.lpBaseOfDll);
    return {begin, begin + info.SizeOfImage};
}

struct Host {
    Dll dll;
    fxhost::InputTexture input;
    fxhost::OutputTarget target;
    fxhost::GlNameCounts hostObjects{};
    double seconds = 0.0;  // the host's clock, one 30 fps frame per drawn frame
    int mostFrames = 0;    // frames one instance drew before its worker was seen on a frame

    Value call(uint32_t code, const void* record, InstanceHandle instance) {
        return dll.plugMain(code, fromPointer(record), instance);
    }
    InstanceHandle create(float person) {
        const ViewportRecord viewport{0, 0, static_cast<uint32_t>(input.width), static_cast<uint32_t>(input.height)};
        const Value made = call(kInstantiateGL, &viewport, nullptr);
        if (made.u32 == kFailure || !made.pointer) {
            fail("instance creation failed");
            return nullptr;
        }
        const SetParamRecord set{kPersonParam, fromFloat(person)};
        if (call(kSetParameter, &set, made.pointer).u32 != kSuccess) fail("Person refused");
        return made.pointer;
    }
    void draw(InstanceHandle instance) {
        TextureRecord record{static_cast<uint32_t>(input.width), static_cast<uint32_t>(input.height),
                             static_cast<uint32_t>(input.hardwareWidth), static_cast<uint32_t>(input.hardwareHeight),
                             input.name};
        // The plugin hands a frame to its analysis at most 30 times a second
        // of the host's clock: at 30 fps every frame may go.
        seconds += 1.0 / 30.0;
        if (call(kSetTime, &seconds, instance).u32 != kSuccess) fail("time refused");
        TextureRecord* list[1] = {&record};
        const FrameRecord frame{1, list, target.framebuffer};
        if (call(kProcessOpenGL, &frame, instance).u32 != kSuccess) fail("frame failed");
        glFinish();  // the host's swap: no queue of unfinished frames
    }
    void destroy(InstanceHandle instance) {
        if (call(kDeinstantiateGL, nullptr, instance).u32 != kSuccess) fail("destroy failed");
    }
    // Nothing of the DLL's left: no worker thread, by name or among the
    // threads it started; no GL object it made at its imports and not
    // deleted; no named GL object beyond the host's.
    bool clean(const std::string& after) {
        bool ok = true;
        if (const long workers = fxhost::platform::threadsNamed(fx::kWorkerThreadName); workers != 0) {
            fail(std::to_string(workers) + " analysis thread(s) after " + after);
            ok = false;
        }
        if (const long running = dllobserver::threadsRunning(); running != 0) {
            fail(std::to_string(running) + " thread(s) the DLL started still running after " + after);
            ok = false;
        }
        bool made = false;
        if (const std::string live = dllobserver::describeLive(made); made) {
            fail("GL objects made and not deleted after " + after + ": " + live);
            ok = false;
        }
        fxhost::GlNameCounts now{};
        std::string error;
        if (!fxhost::countGlNames(now, error)) {
            fail(error);
            return false;
        }
        for (size_t k = 0; k < now.size(); ++k) now[k] -= hostObjects[k];
        if (now != fxhost::GlNameCounts{}) {
            fail("GL objects left after " + after + ": " + fxhost::describeGlNames(now));
            ok = false;
        }
        return ok;
    }

    // Draws `instance` until `workers` analysis threads run.
    bool drawUntilWorkers(InstanceHandle instance, size_t workers) {
        for (int f = 0; f < kFrameBound; ++f) {
            draw(instance);
            if (fxhost::platform::threadIdsNamed(fx::kWorkerThreadName).size() >= workers) return true;
        }
        fail("no analysis thread started");
        return false;
    }

    // Destroys `instance`, whose worker is the only one left, at a moment its
    // worker is on a frame: the worker is suspended after each drawn frame and
    // its instruction pointer read; the instance is destroyed as soon as that
    // lies in the code a frame's analysis runs, the DLL's own or the C
    // runtime's it calls (an idle worker waits inside the system, in ntdll).
    // Returns false when no such moment came.
    bool destroyMidFrame(InstanceHandle instance) {
        const std::vector<unsigned long> ids = fxhost::platform::threadIdsNamed(fx::kWorkerThreadName);
        if (ids.size() != 1) {
            fail("expected one analysis thread, found " + std::to_string(ids.size()));
            destroy(instance);
            return false;
        }
        HANDLE worker =
            OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, ids[0]);
        if (!worker) {
            fail("cannot open the analysis thread");
            destroy(instance);
            return false;
        }
        // One look per frame: more looks (with or without yielding between
        // them) made whole cycles stall under Wine, the worker seen only in
        // ntdll for thousands of frames.
        // Found before any suspension: a suspended worker may hold the loader's lock.
        const auto [crtBegin, crtEnd] = systemModule(L"msvcrt.dll");
        bool midFrame = false;
        int frames = 0;
        while (frames < kMidFrameSearch && !midFrame) {
            draw(instance);
            ++frames;
            for (int look = 0; look < kLooksPerFrame && !midFrame; ++look) {
                if (SuspendThread(worker) == static_cast<DWORD>(-1)) break;
                CONTEXT context{};
                context.ContextFlags = CONTEXT_CONTROL;
                const bool known = GetThreadContext(worker, &context) != 0;
                ResumeThread(worker);
                const auto at = static_cast<uintptr_t>(context.Rip);
                midFrame = known && (dll.contains(at) || (at >= crtBegin && at < crtEnd));
            }
        }
        mostFrames = std::max(mostFrames, frames);
        destroy(instance);
        CloseHandle(worker);
        return midFrame;
    }
};

// 1: no worker ever started, so nothing pins the DLL.
void unloadUnpinned(Host& host) {
    if (!host.dll.load()) return;
    if (InstanceHandle instance = host.create(kWholeFrame)) {
        for (int f = 0; f < 5; ++f) host.draw(instance);
        if (fxhost::platform::threadsNamed(fx::kWorkerThreadName) != 0) fail("\"Whole Frame\" started an analysis");
        host.destroy(instance);
    }
    host.clean("the \"Whole Frame\" instance");
    host.dll.unload();
    const bool stillMapped = host.dll.mapped();
    std::printf("%s no analysis ran: after FreeLibrary %s\n", stillMapped ? "FAIL" : "ok  ",
                stillMapped ? "still loaded" : "unloaded");
    if (stillMapped) ++failures;
    if (host.dll.load()) std::printf("ok   loaded again\n");
}

// The observer must have seen every kind made, and the threads started,
// since `made` and `threads`: else its teardown counts would pass blind.
void checkObserverSees(const std::array<long, kKinds>& made, long threads, const std::string& what) {
    for (size_t k = 0; k < kKinds; ++k)
        if (dllobserver::madeGlObjects(static_cast<fx::GlKind>(k)) == made[k])
            fail(std::string("the DLL's imports showed no ") + fx::kGlKindNames[k] + " made by " + what);
    if (dllobserver::threadsStarted() == threads) fail("the DLL's imports showed no thread started by " + what);
}

// 2: the cycles, with the DLL loaded.
void cycles(Host& host, long count) {
    double firstMiB = -1.0;
    long midFrame = 0, done = 0;
    const int before = failures;
    std::array<long, kKinds> madeBefore{};
    for (size_t k = 0; k < kKinds; ++k) madeBefore[k] = dllobserver::madeGlObjects(static_cast<fx::GlKind>(k));
    const long threadsBefore = dllobserver::threadsStarted();
    for (long c = 1; c <= count && failures == before; ++c) {
        InstanceHandle first = host.create(kAiPerson);
        InstanceHandle second = host.create(kAiPerson);
        if (!first || !second) break;
        host.drawUntilWorkers(first, 1);
        host.drawUntilWorkers(second, 2);
        if (c == 1) checkObserverSees(madeBefore, threadsBefore, "two drawing \"AI Person\" instances");
        host.draw(first);
        host.destroy(first);
        midFrame += host.destroyMidFrame(second) ? 1 : 0;
        ++done;
        host.clean("cycle " + std::to_string(c));
        if (c == 1) firstMiB = privateMiB();
        if (c % 100 == 0 || c == count)
            std::printf("     cycle %ld: private %.1f MiB, %ld threads\n", c, privateMiB(),
                        fxhost::platform::processThreads());
    }
    const double growth = privateMiB() - firstMiB;
    const long needed = static_cast<long>(std::ceil(kMinMidFrameShare * static_cast<double>(done)));
    if (failures == before && midFrame < needed)
        fail(std::to_string(midFrame) + " of " + std::to_string(done) +
             " cycles destroyed their instance with its worker on a frame; at least " + std::to_string(needed) +
             " must");
    std::printf(
        "%s %ld cycles of two instances, the second destroyed with its worker on a frame %ld time(s) (at least "
        "%ld; the longest search %d frames); private memory after the first cycle %+.1f MiB\n",
        failures == before ? "ok  " : "FAIL", done, midFrame, needed, host.mostFrames, growth);
    if (growth > kMaxGrowthMiB) fail("private memory grew over the cycles");
}

// 3: workers ran, so the DLL pinned itself.
void unloadPinned(Host& host) {
    host.dll.unload();
    const bool stillMapped = host.dll.mapped();
    std::printf("%s workers ran: after FreeLibrary %s\n", stillMapped ? "ok  " : "FAIL",
                stillMapped ? "still loaded (pinned)" : "unloaded");
    if (!stillMapped) ++failures;
    if (!host.dll.load()) return;
    if (InstanceHandle instance = host.create(kAiPerson)) {
        host.drawUntilWorkers(instance, 1);
        host.destroy(instance);
    }
    if (host.clean("the instance after reloading")) std::printf("ok   loaded again, drew and analysed\n");
    host.dll.unload();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: dll_cycles DLL PHOTO [--cycles N]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);  // progress shows also when a run is cut short
    long count = 300;
    for (int i = 3; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--cycles") count = std::atol(argv[i + 1]);
    Host host;
    host.dll.path = argv[1];
    fxhost::Image photo;
    std::string error;
    fxhost::HeadlessGl gl;
    if (!fxhost::loadImage(argv[2], photo, error) || !gl.create()) {
        std::printf("FAIL set-up: %s%s\n", error.c_str(), gl.error().c_str());
        return 1;
    }
    const std::vector<uint8_t> pixels = fxhost::toGlPixels(photo);
    if (!host.input.create(pixels.data(), photo.width, photo.height, photo.width, photo.height, error) ||
        !host.target.create(256, 256, error) || !fxhost::countGlNames(host.hostObjects, error)) {
        std::printf("FAIL set-up: %s\n", error.c_str());
        return 1;
    }
    std::printf("     GL %s\n", gl.describe().c_str());
    unloadUnpinned(host);
    if (host.dll.module) cycles(host, count);
    if (host.dll.module) unloadPinned(host);
    host.input.release();
    host.target.release();
    return failures ? 1 : 0;
}
