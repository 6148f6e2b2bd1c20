/*
 * Puts wrappers in place of GL and thread functions a loaded module imports, so that a test can
 * count what the module made and has not cleaned up. watch rewrites the module's import slots, and
 * the redirected wglGetProcAddress then hands out more wrappers at run time. The wrappers pass
 * calls on to the real functions and keep shared records under one mutex, which the query
 * functions read. watch has to run before the module makes anything, since earlier objects,
 * threads and lookups go unseen. The real functions sit in globals, so this serves one watched
 * module at a time.
 */
#include "dll_observer.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace dllobserver {
namespace {

using GLuint = unsigned int;
using GLsizei = int;
using GLenum = unsigned int;
using GLbitfield = unsigned int;
using GLsync = void*;

using GenFn = void(WINAPI*)(GLsizei, GLuint*);
using DeleteFn = void(WINAPI*)(GLsizei, const GLuint*);
using CreateFn = GLuint(WINAPI*)();
using CreateShaderFn = GLuint(WINAPI*)(GLenum);
using DeleteOneFn = void(WINAPI*)(GLuint);
using FenceFn = GLsync(WINAPI*)(GLenum, GLbitfield);
using DeleteSyncFn = void(WINAPI*)(GLsync);
using GetProcFn = PROC(WINAPI*)(LPCSTR);

// Kinds serve directly as array indexes, so this relies on GlKind running from 0 without gaps up
// to Count.
constexpr size_t kKinds = static_cast<size_t>(fx::GlKind::Count);

// Names (or fence addresses) made by the module and not deleted since, per
// kind. Deleting a name it never made, or zero, changes nothing, as in GL.
std::mutex mutex;
std::array<std::set<uintptr_t>, kKinds> live;
// Running totals that deletion does not lower: making name 5, deleting it and getting 5 again
// leaves one live name but a total of 2.
std::array<long, kKinds> madeSoFar{};

// Zero is what GL returns when a create call fails, so it counts as nothing made.
void made(fx::GlKind kind, uintptr_t name) {
    if (name == 0) return;
    std::lock_guard<std::mutex> lock(mutex);
    live[static_cast<size_t>(kind)].insert(name);
    ++madeSoFar[static_cast<size_t>(kind)];
}

void deleted(fx::GlKind kind, uintptr_t name) {
    std::lock_guard<std::mutex> lock(mutex);
    live[static_cast<size_t>(kind)].erase(name);
}

// The real functions, filled in when the module looks them up.
template <fx::GlKind K>
struct Pair {
    static inline GenFn gen = nullptr;
    static inline DeleteFn del = nullptr;
    // Calls the real function first, because the names exist only once it has filled the array. A
    // negative count, which GL rejects, records nothing as the loop does not run.
    static void WINAPI genWrapper(GLsizei n, GLuint* names) {
        gen(n, names);
        for (GLsizei i = 0; names && i < n; ++i) made(K, names[i]);
    }
    // Strikes the names off before GL frees them. The other way round, a name GL had already given
    // out again to another thread could be erased from the records while alive.
    static void WINAPI deleteWrapper(GLsizei n, const GLuint* names) {
        for (GLsizei i = 0; names && i < n; ++i) deleted(K, names[i]);
        del(n, names);
    }
};
using Textures = Pair<fx::GlKind::Texture>;
using Framebuffers = Pair<fx::GlKind::Framebuffer>;
using VertexArrays = Pair<fx::GlKind::VertexArray>;
using Buffers = Pair<fx::GlKind::Buffer>;
using Samplers = Pair<fx::GlKind::Sampler>;

// The first six are set when the module looks the function up by name, realGetProcAddress when
// watch redirects its import. A wrapper must not be reachable before its pointer is set, as it
// calls it unchecked.
CreateFn realCreateProgram = nullptr;
DeleteOneFn realDeleteProgram = nullptr;
CreateShaderFn realCreateShader = nullptr;
DeleteOneFn realDeleteShader = nullptr;
FenceFn realFenceSync = nullptr;
DeleteSyncFn realDeleteSync = nullptr;
GetProcFn realGetProcAddress = nullptr;

GLuint WINAPI createProgram() {
    const GLuint p = realCreateProgram();
    made(fx::GlKind::Program, p);
    return p;
}
void WINAPI deleteProgram(GLuint p) {
    deleted(fx::GlKind::Program, p);
    realDeleteProgram(p);
}
GLuint WINAPI createShader(GLenum type) {
    const GLuint s = realCreateShader(type);
    made(fx::GlKind::Shader, s);
    return s;
}
// Counts the shader as deleted at the call, although GL keeps an attached shader until it is
// detached.
void WINAPI deleteShader(GLuint s) {
    deleted(fx::GlKind::Shader, s);
    realDeleteShader(s);
}
// A fence is a pointer rather than a number; as an integer it fits the same sets as the names, and
// a failed call's null is skipped as zero.
GLsync WINAPI fenceSync(GLenum condition, GLbitfield flags) {
    GLsync f = realFenceSync(condition, flags);
    made(fx::GlKind::Fence, reinterpret_cast<uintptr_t>(f));
    return f;
}
void WINAPI deleteSync(GLsync f) {
    deleted(fx::GlKind::Fence, reinterpret_cast<uintptr_t>(f));
    realDeleteSync(f);
}

// Threads the module started, by handles of our own (the module closes
// its handles whenever it likes; a closed handle's value may be reused).
std::vector<uintptr_t> started;
// Unlike the handle list, which threadsRunning prunes, this total never falls.
long startedSoFar = 0;

// SYNCHRONIZE is the one right asked for, enough to wait on the thread. A null handle, from a
// failed start, or a failed duplication leaves the records unchanged.
void remember(HANDLE thread) {
    HANDLE own = nullptr;
    if (!thread || !DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &own, SYNCHRONIZE, FALSE, 0))
        return;
    std::lock_guard<std::mutex> lock(mutex);
    started.push_back(reinterpret_cast<uintptr_t>(own));
    ++startedSoFar;
}

using BeginThreadExFn = uintptr_t(__cdecl*)(void*, unsigned, unsigned(__stdcall*)(void*), void*, unsigned, unsigned*);
using CreateThreadFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD);
BeginThreadExFn realBeginThreadEx = nullptr;
CreateThreadFn realCreateThread = nullptr;

uintptr_t __cdecl beginThreadEx(void* security, unsigned stack, unsigned(__stdcall* start)(void*), void* argument,
                                unsigned flags, unsigned* id) {
    const uintptr_t thread = realBeginThreadEx(security, stack, start, argument, flags, id);
    // Duplicated before the caller receives the handle, so the module cannot have closed it yet,
    // even if the thread has already ended.
    remember(reinterpret_cast<HANDLE>(thread));
    return thread;
}

HANDLE WINAPI createThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack, LPTHREAD_START_ROUTINE start, LPVOID argument,
                           DWORD flags, LPDWORD id) {
    const HANDLE thread = realCreateThread(security, stack, start, argument, flags, id);
    remember(thread);
    return thread;
}

template <class Fn>
PROC wrap(PROC real, Fn& keep, Fn wrapper) {
    // A function the driver lacks stays null for the module, so its own checks for missing
    // functions still work.
    if (!real) return nullptr;
    keep = reinterpret_cast<Fn>(reinterpret_cast<void*>(real));
    return reinterpret_cast<PROC>(reinterpret_cast<void*>(wrapper));
}

// The module's lookup of every GL function beyond 1.1: the ones that make
// and delete objects come back wrapped.
PROC WINAPI getProcAddress(LPCSTR name) {
    const PROC real = realGetProcAddress(name);
    // A null name goes no further, since strcmp below must not be given one.
    if (!name) return real;
    const struct {
        const char* name;
        PROC (*wrapIt)(PROC);
    } table[] = {
        {"glGenFramebuffers", [](PROC r) { return wrap(r, Framebuffers::gen, &Framebuffers::genWrapper); }},
        {"glDeleteFramebuffers", [](PROC r) { return wrap(r, Framebuffers::del, &Framebuffers::deleteWrapper); }},
        {"glGenVertexArrays", [](PROC r) { return wrap(r, VertexArrays::gen, &VertexArrays::genWrapper); }},
        {"glDeleteVertexArrays", [](PROC r) { return wrap(r, VertexArrays::del, &VertexArrays::deleteWrapper); }},
        {"glGenBuffers", [](PROC r) { return wrap(r, Buffers::gen, &Buffers::genWrapper); }},
        {"glDeleteBuffers", [](PROC r) { return wrap(r, Buffers::del, &Buffers::deleteWrapper); }},
        {"glGenSamplers", [](PROC r) { return wrap(r, Samplers::gen, &Samplers::genWrapper); }},
        {"glDeleteSamplers", [](PROC r) { return wrap(r, Samplers::del, &Samplers::deleteWrapper); }},
        {"glCreateProgram", [](PROC r) { return wrap(r, realCreateProgram, &createProgram); }},
        {"glDeleteProgram", [](PROC r) { return wrap(r, realDeleteProgram, &deleteProgram); }},
        {"glCreateShader", [](PROC r) { return wrap(r, realCreateShader, &createShader); }},
        {"glDeleteShader", [](PROC r) { return wrap(r, realDeleteShader, &deleteShader); }},
        {"glFenceSync", [](PROC r) { return wrap(r, realFenceSync, &fenceSync); }},
        {"glDeleteSync", [](PROC r) { return wrap(r, realDeleteSync, &deleteSync); }},
    };
    for (const auto& entry : table)
        if (std::strcmp(entry.name, name) == 0) return entry.wrapIt(real);
    return real;
}

// The wrapper for a function the module imports, and the place to keep the
// real one; null for the imports left alone. `gl`: the import is one of
// opengl32.dll's.
void* replacementFor(const char* name, bool gl, void**& keep) {
    const struct {
        bool gl;
        const char* name;
        void** keep;
        void* wrapper;
    } table[] = {
        {true, "glGenTextures", reinterpret_cast<void**>(&Textures::gen),
         reinterpret_cast<void*>(&Textures::genWrapper)},
        {true, "glDeleteTextures", reinterpret_cast<void**>(&Textures::del),
         reinterpret_cast<void*>(&Textures::deleteWrapper)},
        {true, "wglGetProcAddress", reinterpret_cast<void**>(&realGetProcAddress),
         reinterpret_cast<void*>(&getProcAddress)},
        {false, "_beginthreadex", reinterpret_cast<void**>(&realBeginThreadEx),
         reinterpret_cast<void*>(&beginThreadEx)},
        {false, "CreateThread", reinterpret_cast<void**>(&realCreateThread), reinterpret_cast<void*>(&createThread)},
    };
    // Both the name and the source must match. Thread functions are accepted from whichever DLL
    // other than opengl32.dll supplies them, as the C runtime's name varies.
    for (const auto& entry : table)
        if (entry.gl == gl && std::strcmp(entry.name, name) == 0) {
            keep = entry.keep;
            return entry.wrapper;
        }
    return nullptr;
}

}  // namespace

// Walks the import table of the loaded image, where the module handle is the base address and the
// table's offsets count from it. On a false return, slots already redirected stay redirected.
bool watch(void* module, std::string& error) {
    auto* base = static_cast<uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    int glRedirected = 0, threadRedirected = 0;
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         imports.VirtualAddress && d->Name; ++d) {
        const bool gl = _stricmp(reinterpret_cast<const char*>(base + d->Name), "opengl32.dll") == 0;
        // Two parallel tables: the loader leaves the names in the original one and overwrites the
        // FirstThunk one with addresses, so both pointers must advance together.
        const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(
            base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            // An import by ordinal carries no name to compare.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            void** keep = nullptr;
            void* replacement = replacementFor(reinterpret_cast<const char*>(byName->Name), gl, keep);
            if (!replacement) continue;
            // Watched before: a pinned DLL loaded again.
            if (reinterpret_cast<void*>(slots->u1.Function) == replacement) {
                // Counted, but the kept pointer is left alone: storing the slot's present value
                // would make the wrapper its own real function and recurse without end.
                ++(gl ? glRedirected : threadRedirected);
                continue;
            }
            // The import slots may lie in read-only pages, so the page is made writable for the
            // change and its former protection put back. A slot that cannot be unlocked is not
            // counted.
            DWORD protection = 0;
            if (!VirtualProtect(&slots->u1.Function, sizeof(void*), PAGE_READWRITE, &protection)) continue;
            *keep = reinterpret_cast<void*>(slots->u1.Function);
            // The real address must be kept before this write, because a call from another thread
            // may reach the wrapper at once.
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof(void*), protection, &protection);
            ++(gl ? glRedirected : threadRedirected);
        }
    }
    // All three are needed: a module without the wglGetProcAddress import, for instance, gives 2
    // and is refused, because its buffers, programs and fences would go unseen.
    if (glRedirected != 3) {
        error = "the module imports " + std::to_string(glRedirected) +
                " of glGenTextures, glDeleteTextures and wglGetProcAddress from opengl32.dll, not all 3";
        return false;
    }
    // One of the two is enough, since a module normally starts its threads through a single one.
    if (threadRedirected == 0) {
        error = "the module imports neither _beginthreadex nor CreateThread";
        return false;
    }
    return true;
}

int liveGlObjects(fx::GlKind kind) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(live[static_cast<size_t>(kind)].size());
}

// Lets a caller compare totals before and after some work, to tell "all deleted" from "nothing was
// ever seen".
long madeGlObjects(fx::GlKind kind) {
    std::lock_guard<std::mutex> lock(mutex);
    return madeSoFar[static_cast<size_t>(kind)];
}

// Must not hold the mutex itself: liveGlObjects locks it for each kind, and std::mutex cannot be
// locked twice by one thread. The counts are therefore taken one after another, not as a single
// snapshot.
std::string describeLive(bool& any) {
    std::string text;
    any = false;
    for (size_t k = 0; k < kKinds; ++k) {
        const int n = dllobserver::liveGlObjects(static_cast<fx::GlKind>(k));
        any = any || n != 0;
        text += (k ? ", " : "") + std::to_string(n) + " " + fx::kGlKindNames[k];
    }
    return text;
}

long threadsStarted() {
    std::lock_guard<std::mutex> lock(mutex);
    return startedSoFar;
}

// Polls each kept handle without waiting; a timeout means the thread still runs. Others are closed
// and dropped, so with two started and one ended it returns 1 and keeps one handle, while
// threadsStarted still says 2.
long threadsRunning() {
    std::lock_guard<std::mutex> lock(mutex);
    long n = 0;
    for (auto it = started.begin(); it != started.end();) {
        const auto thread = reinterpret_cast<HANDLE>(*it);
        if (WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) {
            ++n;
            ++it;
        } else {
            CloseHandle(thread);
            it = started.erase(it);
        }
    }
    return n;
}

}  // namespace dllobserver
