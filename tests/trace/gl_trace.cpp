/*
 * Records the OpenGL calls one thread makes between start() and stop(), tallies them by kind and
 * name, and lists the ones that would stall or do not belong in a steady frame. Functions reached
 * through GLEW's pointers are caught by swapping the pointer for a wrapper; GL 1.1 functions,
 * called by symbol, are caught by the linker. A wrapper reports to count() and then forwards to
 * the real function. One shared State also follows pack buffers from read to fence to signalled to
 * mapped, window or no window, so a window can open with read-backs in flight. install() must run
 * after GLEW has loaded its pointers.
 */
#include "gl_trace.h"

#include <GL/glew.h>

#include <cinttypes>
#include <cstdio>
#include <set>
#include <thread>

namespace gltrace {
namespace {

struct State {
    bool recording = false;
    // Set by start(). Only while it is true are calls held against steadyCalls(); the tallies and
    // the stall checks work in both modes.
    bool steady = false;
    std::thread::id thread;
    Window window;
    // Tracked at all times, also between windows.
    GLuint packBinding = 0;
    std::set<GLuint> readSinceFence;          // pack buffers written since the last fence
    // An entry lives until glDeleteSync. A sync object missing here is treated as foreign by
    // clientWaitSync().
    std::map<GLsync, std::set<GLuint>> fences;  // fences this code made, and what they cover
    // No buffer is in pending and ready at once: a new fence moves it into pending, a signalled
    // one into ready. It is in neither before its first fence, after an unmap, or when its fence
    // was deleted unsignalled.
    std::set<GLuint> pending;                 // buffers whose fence has not been seen signalled
    std::set<GLuint> ready;                   // buffers whose fence was seen signalled
};

State& state() {
    // Built on first use, so a wrapped call made during static initialisation still finds a
    // constructed State.
    static State s;
    return s;
}

bool onThread() { return std::this_thread::get_id() == state().thread; }

// Every call a steady frame may make, in any person mode, at any Mix. Anything
// else on a steady frame is a violation by name, whatever it is: a query, a
// new object, a call this list has never seen.
const std::set<std::string>& steadyCalls() {
    // Being listed lifts only the check by name. glReadPixels, glClientWaitSync and
    // glMapBufferRange are still judged by their own wrappers on arguments and buffer state. The
    // names must match the strings given to count() exactly.
    static const std::set<std::string> calls = {
        "glActiveTexture",   "glBindBuffer",    "glBindFramebuffer", "glBindTexture",
        "glBindVertexArray", "glBlendEquation", "glBlendFunc",       "glBlendFuncSeparate",
        "glClear",           "glClearColor",    "glClientWaitSync",  "glColorMask",
        "glDeleteSync",      "glDisable",       "glDrawArrays",      "glEnable",
        "glFenceSync",       "glFlush",         "glMapBufferRange",  "glPixelStorei",
        "glPolygonMode",     "glReadPixels",    "glScissor",         "glTexParameteri",
        "glTexSubImage2D",   "glUniform1f",     "glUniform1fv",      "glUniform1i",
        "glUniform2f",       "glUniform2fv",    "glUniform3f",       "glUniform3fv",
        "glUniform4f",       "glUniform4fv",    "glUnmapBuffer",     "glUseProgram",
        "glViewport",        "glBindSampler",
    };
    return calls;
}

// Does nothing outside a window or on another thread, so wrappers call it unconditionally. One
// call can land in several tallies: glGetError on a steady frame raises its kind count, its name
// count and its query count, and adds "glGetError queries the driver".
void count(const char* name, Kind kind) {
    State& s = state();
    if (!s.recording || !onThread()) return;
    ++s.window.counts[static_cast<size_t>(kind)];
    ++s.window.byName[name];
    if (kind == Kind::Query) ++s.window.queries[name];
    if (s.steady && !steadyCalls().count(name))
        s.window.violations.push_back(std::string(name) +
                                      (kind == Kind::Query ? " queries the driver" : " is not a steady-frame call"));
}

// Unlike the check by name in count(), this does not look at the steady flag: a stall found by a
// wrapper is reported in every recorded window.
void violation(const std::string& what) {
    State& s = state();
    if (s.recording && onThread()) s.window.violations.push_back(what);
}

// Buffer 0 never gets into pending, because glReadPixels notes only a non-zero binding, so calls
// with no pack buffer bound pass without a report.
void touchPackBuffer(const char* name, GLuint buffer) {
    if (state().pending.count(buffer))
        violation(std::string(name) + " touches pack buffer " + std::to_string(buffer) + " while its fence is pending");
}

// ---- GLEW entry points: one recording wrapper per pointer -----------------

template <auto* Slot, typename Fn>
struct Hook;
// Splits the pointer type into return type and arguments, so one template fits all signatures.
// Slot is the address of GLEW's own pointer variable; being a template argument, it gives each
// entry point its own copy of the static members below.
template <auto* Slot, typename R, typename... A>
struct Hook<Slot, R(GLAPIENTRY*)(A...)> {
    static inline R(GLAPIENTRY* real)(A...) = nullptr;
    static inline const char* name = "";
    static inline Kind kind = Kind::Other;
    static R GLAPIENTRY call(A... args) {
        count(name, kind);
        return real(args...);
    }
    static void install(const char* n, Kind k) {
        // A filled real means the slot already holds our wrapper; saving it again would make
        // call() forward to itself without end. A null slot is an entry point GLEW did not load,
        // and it stays null so that callers testing the pointer still see it as absent.
        if (real || !*Slot) return;
        name = n;
        kind = k;
        real = *Slot;
        *Slot = &call;
    }
};
// Builds both the slot and the reported name from one token: TRACE_GLEW(Uniform1i, Uniform) hooks
// __glewUniform1i and counts it as "glUniform1i".
#define TRACE_GLEW(fn, kind) Hook<&__glew##fn, decltype(__glew##fn)>::install("gl" #fn, Kind::kind)

// The kind of an entry point nobody classified: by its name.
Kind kindByName(const char* name) {
    const std::string n = name;
    // rfind(prefix, 0) == 0 tests only the start of the name. So glIsSampler is a query, while
    // glGenerateMipmap, which begins with glGen and not glGet, falls through to Other.
    if (n.rfind("glGet", 0) == 0 || n.rfind("glIs", 0) == 0 || n == "glCheckFramebufferStatus") return Kind::Query;
    return Kind::Other;
}

// Entry points whose arguments decide whether they stall.
PFNGLBINDBUFFERPROC realBindBuffer;
PFNGLFENCESYNCPROC realFenceSync;
PFNGLCLIENTWAITSYNCPROC realClientWaitSync;
PFNGLDELETESYNCPROC realDeleteSync;
PFNGLMAPBUFFERRANGEPROC realMapBufferRange;
PFNGLMAPBUFFERPROC realMapBuffer;
PFNGLUNMAPBUFFERPROC realUnmapBuffer;
PFNGLBUFFERDATAPROC realBufferData;

void GLAPIENTRY bindBuffer(GLenum target, GLuint buffer) {
    count("glBindBuffer", Kind::Bind);
    // Noted even when nothing is recorded: a buffer bound before start() must be known to the map
    // and read-back checks inside the window.
    if (target == GL_PIXEL_PACK_BUFFER) state().packBinding = buffer;
    realBindBuffer(target, buffer);
}

void GLAPIENTRY bufferData(GLenum target, GLsizeiptr size, const void* data, GLenum usage) {
    count("glBufferData", Kind::Object);
    // Respecifying the store of a buffer the GPU may still be writing can stall or force a new
    // allocation, so it is reported while the fence is pending.
    if (target == GL_PIXEL_PACK_BUFFER) touchPackBuffer("glBufferData", state().packBinding);
    realBufferData(target, size, data, usage);
}

// Ties the reads made so far to a new fence. Example: glReadPixels into buffer 7 leaves
// readSinceFence = {7}; this call stores {7} under the fence, puts 7 in pending and takes it out
// of ready; a signalled glClientWaitSync moves it back to ready, and glUnmapBuffer ends the cycle.
GLsync GLAPIENTRY fenceSync(GLenum condition, GLbitfield flags) {
    count("glFenceSync", Kind::Sync);
    State& s = state();
    // The real call comes first because its result is the key of the map entry.
    const GLsync fence = realFenceSync(condition, flags);
    s.fences[fence] = s.readSinceFence;
    for (GLuint b : s.readSinceFence) {
        s.pending.insert(b);
        s.ready.erase(b);
    }
    // Cleared only after the set was copied into the map, so the next fence covers just the reads
    // that follow this one.
    s.readSinceFence.clear();
    return fence;
}

GLenum GLAPIENTRY clientWaitSync(GLsync fence, GLbitfield flags, GLuint64 timeout) {
    State& s = state();
    const auto made = s.fences.find(fence);
    // A timeout of 0 only polls and returns at once; a larger one lets the driver block the
    // thread, which is reported even for our own fence.
    if (timeout > 0) violation("glClientWaitSync with timeout " + std::to_string(timeout) + " ns waits");
    if (made == s.fences.end()) {
        count("glClientWaitSync", Kind::Query);
        violation("glClientWaitSync on a fence this code did not make");
    } else {
        count("glClientWaitSync", Kind::Sync);  // the one query a steady frame may make
    }
    const GLenum result = realClientWaitSync(fence, flags, timeout);
    // A timeout or failure result leaves the buffers pending, so mapping them is still reported.
    // The iterator found above remains valid because nothing in between changes the map.
    if (made != s.fences.end() && (result == GL_ALREADY_SIGNALED || result == GL_CONDITION_SATISFIED)) {
        for (GLuint b : made->second) {
            s.pending.erase(b);
            s.ready.insert(b);
        }
    }
    return result;
}

void GLAPIENTRY deleteSync(GLsync fence) {
    count("glDeleteSync", Kind::Sync);
    State& s = state();
    if (const auto made = s.fences.find(fence); made != s.fences.end()) {
        // Only pending is touched. Buffers already seen signalled stay in ready and may be mapped
        // after the fence is gone; the others end up in neither set, so mapping them is reported.
        for (GLuint b : made->second) s.pending.erase(b);  // abandoned, not completed
        s.fences.erase(made);
    }
    realDeleteSync(fence);
}

void checkMap(const char* name, GLenum target) {
    State& s = state();
    if (target != GL_PIXEL_PACK_BUFFER) return;
    // Asks for proof of completion rather than absence of a pending fence: a buffer that was read
    // but never fenced is reported too.
    if (!s.ready.count(s.packBinding))
        violation(std::string(name) + " of pack buffer " + std::to_string(s.packBinding) +
                  " before its fence was seen signalled");
}

void* GLAPIENTRY mapBufferRange(GLenum target, GLintptr offset, GLsizeiptr length, GLbitfield access) {
    count("glMapBufferRange", Kind::Map);
    checkMap("glMapBufferRange", target);
    return realMapBufferRange(target, offset, length, access);
}

void* GLAPIENTRY mapBuffer(GLenum target, GLenum access) {
    count("glMapBuffer", Kind::Map);
    checkMap("glMapBuffer", target);
    return realMapBuffer(target, access);
}

GLboolean GLAPIENTRY unmapBuffer(GLenum target) {
    count("glUnmapBuffer", Kind::Map);
    // Uses up the permission to map. The buffer must be covered by a fence seen signalled again
    // before its next map passes checkMap().
    if (target == GL_PIXEL_PACK_BUFFER) state().ready.erase(state().packBinding);
    return realUnmapBuffer(target);
}

// The counterpart of Hook::install for the hand-written wrappers, with the same two guards: a
// second install() changes nothing, and an entry point that was not loaded stays null.
template <typename Fn>
void swap(Fn*& slot, Fn*& real, Fn* wrapper) {
    if (real || !slot) return;
    real = slot;
    slot = wrapper;
}

}  // namespace

const char* kindName(Kind kind) {
    static const char* const names[] = {"draw",  "bind", "state", "uniform", "upload", "readback", "sync",
                                        "map",   "query", "object", "shader", "other"};
    // Catches a kind added without a name, but not a changed order: the names must be listed in
    // the order of the enumerators. Kind::Count itself is not a valid argument, as it would index
    // one past the end.
    static_assert(sizeof names / sizeof names[0] == static_cast<size_t>(Kind::Count));
    return names[static_cast<size_t>(kind)];
}

// The order matters. Hand-written wrappers go in first, then entry points with a chosen kind, then
// the sweep over the rest. Hook::install ignores a slot it has already taken, so the sweep cannot
// replace a chosen kind with the guess from kindByName().
void install() {
    swap(__glewBindBuffer, realBindBuffer, &bindBuffer);
    swap(__glewBufferData, realBufferData, &bufferData);
    swap(__glewFenceSync, realFenceSync, &fenceSync);
    swap(__glewClientWaitSync, realClientWaitSync, &clientWaitSync);
    swap(__glewDeleteSync, realDeleteSync, &deleteSync);
    swap(__glewMapBufferRange, realMapBufferRange, &mapBufferRange);
    swap(__glewMapBuffer, realMapBuffer, &mapBuffer);
    swap(__glewUnmapBuffer, realUnmapBuffer, &unmapBuffer);

    TRACE_GLEW(ActiveTexture, Bind);
    TRACE_GLEW(BindFramebuffer, Bind);
    TRACE_GLEW(BindVertexArray, Bind);
    TRACE_GLEW(UseProgram, Bind);
    TRACE_GLEW(BlendEquation, State);
    TRACE_GLEW(BlendFuncSeparate, State);
    TRACE_GLEW(Uniform1i, Uniform);
    TRACE_GLEW(Uniform1f, Uniform);
    TRACE_GLEW(Uniform2f, Uniform);
    TRACE_GLEW(Uniform3f, Uniform);
    TRACE_GLEW(Uniform4f, Uniform);
    TRACE_GLEW(Uniform1fv, Uniform);
    TRACE_GLEW(Uniform2fv, Uniform);
    TRACE_GLEW(Uniform3fv, Uniform);
    TRACE_GLEW(Uniform4fv, Uniform);
    TRACE_GLEW(GenBuffers, Object);
    TRACE_GLEW(DeleteBuffers, Object);
    TRACE_GLEW(GenFramebuffers, Object);
    TRACE_GLEW(DeleteFramebuffers, Object);
    TRACE_GLEW(FramebufferTexture2D, Object);
    TRACE_GLEW(GenVertexArrays, Object);
    TRACE_GLEW(DeleteVertexArrays, Object);
    TRACE_GLEW(CreateShader, Shader);
    TRACE_GLEW(ShaderSource, Shader);
    TRACE_GLEW(CompileShader, Shader);
    TRACE_GLEW(DeleteShader, Shader);
    TRACE_GLEW(CreateProgram, Shader);
    TRACE_GLEW(AttachShader, Shader);
    TRACE_GLEW(LinkProgram, Shader);
    TRACE_GLEW(DeleteProgram, Shader);
    TRACE_GLEW(GetShaderInfoLog, Query);
    TRACE_GLEW(GetProgramInfoLog, Query);
    // Everything that asks the driver for an answer.
    TRACE_GLEW(CheckFramebufferStatus, Query);
    TRACE_GLEW(GetUniformLocation, Query);
    TRACE_GLEW(GetAttribLocation, Query);
    TRACE_GLEW(GetShaderiv, Query);
    TRACE_GLEW(GetProgramiv, Query);
    TRACE_GLEW(GetIntegeri_v, Query);
    TRACE_GLEW(GetInteger64v, Query);
    TRACE_GLEW(GetBufferParameteriv, Query);
    TRACE_GLEW(GetFramebufferAttachmentParameteriv, Query);
    TRACE_GLEW(GetSynciv, Query);
    TRACE_GLEW(GetQueryObjectuiv, Query);
    TRACE_GLEW(IsBuffer, Query);
    TRACE_GLEW(IsFramebuffer, Query);
    TRACE_GLEW(IsProgram, Query);
    TRACE_GLEW(IsShader, Query);
    TRACE_GLEW(IsSync, Query);
    TRACE_GLEW(IsVertexArray, Query);
    TRACE_GLEW(IsEnabledi, Query);
    // Synchronous by nature: flagged wherever they appear.
    TRACE_GLEW(WaitSync, Sync);
    TRACE_GLEW(GetBufferSubData, Readback);

    // Every other entry point GLEW knows (generated from its header): a call
    // no line above names is still recorded, under its own name.
#define TRACE_ANY(fn) \
    if (!special.count("gl" #fn)) Hook<&__glew##fn, decltype(__glew##fn)>::install("gl" #fn, kindByName("gl" #fn));
    // These slots already hold hand-written wrappers, which Hook knows nothing about. Without this
    // list the sweep would wrap the wrappers and count each such call twice.
    const std::set<std::string> special = {"glBindBuffer", "glBufferData",     "glFenceSync", "glClientWaitSync",
                                           "glDeleteSync", "glMapBufferRange", "glMapBuffer", "glUnmapBuffer"};
#include "glew_entry_points.inc"
#undef TRACE_ANY
}

// Drops the previous window's results but keeps the pack binding, fences and buffer sets, which
// describe GL state that outlives a window. The calling thread becomes the one recorded.
void start(bool steady) {
    State& s = state();
    s.window = Window{};
    s.steady = steady;
    s.thread = std::this_thread::get_id();
    s.recording = true;
}

Window stop() {
    State& s = state();
    s.recording = false;
    // Runs over names, not calls, so each of these adds one entry however often it was called.
    // Three glFinish calls in a steady window give three entries from count() and one from here;
    // in a window that is not steady, only the one from here.
    for (const auto& [name, n] : s.window.byName)
        if (name == "glWaitSync" || name == "glGetBufferSubData" || name == "glFinish")
            s.window.violations.push_back(name + " waits for the GPU");
    // s is a reference, so without the move the whole window would be copied. start() assigns a
    // fresh Window before recording again.
    return std::move(s.window);
}

// Refers to the live window, not a snapshot: its contents change with further recorded calls and
// are replaced by start().
const Window& current() { return state().window; }

}  // namespace gltrace

// ---- GL 1.1 entry points, wrapped by the linker ------------------------------

using gltrace::Kind;

// Visible to the dynamic linker: the project builds with hidden visibility,
// and a sanitizer runtime may resolve the wrapped names from its side.
#define TRACE_EXPORT __attribute__((visibility("default")))
// Relies on the linker's --wrap option, needed for each name: calls to glClear then go to
// __wrap_glClear, and __real_glClear reaches the library's function. params and args come with
// their own parentheses so that their commas do not split the macro arguments.
#define WRAP_VOID(fn, kind, params, args)             \
    extern "C" void __real_##fn params;               \
    extern "C" TRACE_EXPORT void __wrap_##fn params { \
        gltrace::count(#fn, Kind::kind);              \
        __real_##fn args;                             \
    }
// Separate from WRAP_VOID because the driver's result has to be handed back to the caller.
#define WRAP_RET(ret, fn, kind, params, args)        \
    extern "C" ret __real_##fn params;               \
    extern "C" TRACE_EXPORT ret __wrap_##fn params { \
        gltrace::count(#fn, Kind::kind);             \
        return __real_##fn args;                     \
    }

// The kind chosen here feeds the tallies, and Query also changes the wording of a violation;
// whether a steady frame may make the call depends on steadyCalls() alone. So glFlush and glFinish
// are both Sync, yet only glFlush is allowed there.
WRAP_VOID(glBindTexture, Bind, (GLenum t, GLuint n), (t, n))
WRAP_VOID(glBlendFunc, State, (GLenum s, GLenum d), (s, d))
WRAP_VOID(glClear, Draw, (GLbitfield m), (m))
WRAP_VOID(glClearColor, State, (GLfloat r, GLfloat g, GLfloat b, GLfloat a), (r, g, b, a))
WRAP_VOID(glColorMask, State, (GLboolean r, GLboolean g, GLboolean b, GLboolean a), (r, g, b, a))
WRAP_VOID(glDeleteTextures, Object, (GLsizei n, const GLuint* t), (n, t))
WRAP_VOID(glDisable, State, (GLenum c), (c))
WRAP_VOID(glEnable, State, (GLenum c), (c))
WRAP_VOID(glDrawArrays, Draw, (GLenum m, GLint f, GLsizei c), (m, f, c))
WRAP_VOID(glFlush, Sync, (), ())
WRAP_VOID(glFinish, Sync, (), ())
WRAP_VOID(glGenTextures, Object, (GLsizei n, GLuint* t), (n, t))
WRAP_RET(GLenum, glGetError, Query, (), ())
WRAP_VOID(glGetIntegerv, Query, (GLenum p, GLint* v), (p, v))
WRAP_VOID(glGetFloatv, Query, (GLenum p, GLfloat* v), (p, v))
WRAP_VOID(glGetBooleanv, Query, (GLenum p, GLboolean* v), (p, v))
WRAP_RET(GLboolean, glIsTexture, Query, (GLuint n), (n))
WRAP_RET(GLboolean, glIsEnabled, Query, (GLenum c), (c))
WRAP_VOID(glPixelStorei, State, (GLenum p, GLint v), (p, v))
WRAP_VOID(glScissor, State, (GLint x, GLint y, GLsizei w, GLsizei h), (x, y, w, h))
WRAP_VOID(glTexImage2D, Upload,
          (GLenum t, GLint l, GLint i, GLsizei w, GLsizei h, GLint b, GLenum f, GLenum ty, const void* p),
          (t, l, i, w, h, b, f, ty, p))
WRAP_VOID(glTexParameteri, State, (GLenum t, GLenum p, GLint v), (t, p, v))
WRAP_VOID(glTexSubImage2D, Upload,
          (GLenum t, GLint l, GLint x, GLint y, GLsizei w, GLsizei h, GLenum f, GLenum ty, const void* p),
          (t, l, x, y, w, h, f, ty, p))
WRAP_VOID(glViewport, State, (GLint x, GLint y, GLsizei w, GLsizei h), (x, y, w, h))
WRAP_VOID(glPolygonMode, State, (GLenum f, GLenum m), (f, m))
WRAP_RET(const GLubyte*, glGetString, Query, (GLenum n), (n))
WRAP_VOID(glGetTexLevelParameteriv, Query, (GLenum t, GLint l, GLenum p, GLint* v), (t, l, p, v))
WRAP_VOID(glGetTexParameteriv, Query, (GLenum t, GLenum p, GLint* v), (t, p, v))
WRAP_VOID(glGetPointerv, Query, (GLenum p, void** v), (p, v))
WRAP_VOID(glHint, State, (GLenum t, GLenum m), (t, m))
WRAP_VOID(glLineWidth, State, (GLfloat w), (w))
WRAP_VOID(glReadBuffer, State, (GLenum b), (b))
WRAP_VOID(glDrawBuffer, State, (GLenum b), (b))
WRAP_VOID(glDepthMask, State, (GLboolean f), (f))
WRAP_VOID(glDepthFunc, State, (GLenum f), (f))
WRAP_VOID(glStencilMask, State, (GLuint m), (m))
WRAP_VOID(glCullFace, State, (GLenum m), (m))
WRAP_VOID(glFrontFace, State, (GLenum m), (m))
WRAP_VOID(glCopyTexSubImage2D, Upload, (GLenum t, GLint l, GLint xo, GLint yo, GLint x, GLint y, GLsizei w, GLsizei h),
          (t, l, xo, yo, x, y, w, h))

// Read-backs: only into a bound pack buffer, and never into one whose fence is
// still pending.
extern "C" void __real_glReadPixels(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*);
extern "C" TRACE_EXPORT void __wrap_glReadPixels(GLint x, GLint y, GLsizei w, GLsizei h, GLenum f, GLenum t, void* p) {
    gltrace::count("glReadPixels", Kind::Readback);
    auto& s = gltrace::state();
    // With no pack buffer bound, p is client memory and the driver must finish rendering before it
    // can return. With one bound, p is an offset into that buffer and the copy can complete later.
    if (s.packBinding == 0) {
        gltrace::violation("glReadPixels into client memory waits for the GPU");
    } else {
        gltrace::touchPackBuffer("glReadPixels", s.packBinding);
        // Noted outside windows as well, so that the next glFenceSync covers this read even if
        // recording starts in between.
        s.readSinceFence.insert(s.packBinding);
    }
    __real_glReadPixels(x, y, w, h, f, t, p);
}
extern "C" void __real_glGetTexImage(GLenum, GLint, GLenum, GLenum, void*);
extern "C" TRACE_EXPORT void __wrap_glGetTexImage(GLenum target, GLint level, GLenum f, GLenum t, void* p) {
    gltrace::count("glGetTexImage", Kind::Readback);
    // glGetTexImage is not in steadyCalls(), so a steady frame gets a violation by name even with
    // a pack buffer bound, and this second one when there is none.
    if (gltrace::state().packBinding == 0) gltrace::violation("glGetTexImage into client memory waits for the GPU");
    __real_glGetTexImage(target, level, f, t, p);
}
