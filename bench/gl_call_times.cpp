// The wall time the calling thread spends inside GL calls, per entry point
// and per draw framebuffer bound at the call: a library put in front of the
// GL libraries of any program (Linux only),
//   LD_PRELOAD=build/default/bench/libpinprint_gl_call_times.so PROGRAM ...
// GL 1.1 calls are taken by their exported names; later entry points by
// wrapping what glXGetProcAddress(ARB) and eglGetProcAddress hand to GLEW.
// Only calls inside a window count: a program opens it around the calls it
// measures through pinprint_gl_call_times_window (found with dlsym), e.g.
// around the plugin's frame call only; without that call every call counts.
// The table goes to standard error at exit, heaviest first: calls, total
// and largest ms, the framebuffer in brackets.
#include <EGL/egl.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    long calls = 0;
    double totalMs = 0, largestMs = 0;
};

struct Table {
    std::mutex lock;
    std::map<std::pair<std::string, GLuint>, Figures> rows;
    bool windowed = false, open = false;
    GLuint drawFramebuffer = 0;
    ~Table() {
        std::vector<std::pair<std::pair<std::string, GLuint>, Figures>> sorted(rows.begin(), rows.end());
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return a.second.totalMs > b.second.totalMs; });
        std::fprintf(stderr, "gl_call_times: %-28s %8s %10s %9s\n", "call [draw framebuffer]", "calls", "total ms",
                     "max ms");
        for (const auto& [key, f] : sorted) {
            const std::string name = key.first + " [" + std::to_string(key.second) + "]";
            std::fprintf(stderr, "gl_call_times: %-28s %8ld %10.2f %9.3f\n", name.c_str(), f.calls, f.totalMs,
                         f.largestMs);
        }
    }
};
Table& table() {
    static Table t;
    return t;
}

void record(const char* name, Clock::time_point start) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    if (t.windowed && !t.open) return;
    Figures& f = t.rows[{name, t.drawFramebuffer}];
    ++f.calls;
    f.totalMs += ms;
    f.largestMs = std::max(f.largestMs, ms);
}

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// One timing wrapper per entry point: `real` is what the program would have called.
template <typename Tag, typename Fn>
struct Timed;
template <typename Tag, typename R, typename... A>
struct Timed<Tag, R (*)(A...)> {
    static inline R (*real)(A...) = nullptr;
    static R call(A... args) {
        const auto start = Clock::now();
        if constexpr (std::is_void_v<R>) {
            real(args...);
            record(Tag::name, start);
        } else {
            R r = real(args...);
            record(Tag::name, start);
            return r;
        }
    }
};

#define TAG(fn)                                  \
    struct Tag_##fn {                            \
        static constexpr const char* name = #fn; \
    };

// Entry points past GL 1.1 that the steady frame uses, and those that may wait.
#define LATER_CALLS(X)                             \
    X(glBindFramebuffer, PFNGLBINDFRAMEBUFFERPROC) \
    X(glUseProgram, PFNGLUSEPROGRAMPROC)           \
    X(glBindVertexArray, PFNGLBINDVERTEXARRAYPROC) \
    X(glBindBuffer, PFNGLBINDBUFFERPROC)           \
    X(glBufferData, PFNGLBUFFERDATAPROC)           \
    X(glFenceSync, PFNGLFENCESYNCPROC)             \
    X(glClientWaitSync, PFNGLCLIENTWAITSYNCPROC)   \
    X(glDeleteSync, PFNGLDELETESYNCPROC)           \
    X(glGetSynciv, PFNGLGETSYNCIVPROC)             \
    X(glMapBufferRange, PFNGLMAPBUFFERRANGEPROC)   \
    X(glUnmapBuffer, PFNGLUNMAPBUFFERPROC)         \
    X(glBindSampler, PFNGLBINDSAMPLERPROC)         \
    X(glActiveTexture, PFNGLACTIVETEXTUREPROC)     \
    X(glBlitFramebuffer, PFNGLBLITFRAMEBUFFERPROC) \
    X(glCheckFramebufferStatus, PFNGLCHECKFRAMEBUFFERSTATUSPROC)

#define DECLARE(fn, type) \
    TAG(fn)               \
    using Timed_##fn = Timed<Tag_##fn, type>;
LATER_CALLS(DECLARE)

// glBindFramebuffer also tracks the draw framebuffer the next calls are keyed by.
GLuint boundDraw(GLenum target, GLuint framebuffer) {
    if (target == GL_FRAMEBUFFER || target == GL_DRAW_FRAMEBUFFER) {
        std::lock_guard<std::mutex> hold(table().lock);
        table().drawFramebuffer = framebuffer;
    }
    return framebuffer;
}
void bindFramebuffer(GLenum target, GLuint framebuffer) {
    Timed_glBindFramebuffer::call(target, framebuffer);
    boundDraw(target, framebuffer);
}

void* wrap(const char* name, void* real) {
    if (!real) return real;
#define WRAP(fn, type)                                                                                  \
    if (std::strcmp(name, #fn) == 0) {                                                                  \
        Timed_##fn::real = reinterpret_cast<type>(real);                                                \
        return std::strcmp(#fn, "glBindFramebuffer") == 0 ? reinterpret_cast<void*>(&bindFramebuffer)   \
                                                          : reinterpret_cast<void*>(&Timed_##fn::call); \
    }
    LATER_CALLS(WRAP)
    return real;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void pinprint_gl_call_times_window(int open) {
    std::lock_guard<std::mutex> hold(table().lock);
    table().windowed = true;
    table().open = open != 0;
}

// ---- the lookups GLEW makes ------------------------------------------------------

__attribute__((visibility("default"))) __GLXextFuncPtr glXGetProcAddressARB(const GLubyte* name) {
    static auto real = next<__GLXextFuncPtr (*)(const GLubyte*)>("glXGetProcAddressARB");
    return reinterpret_cast<__GLXextFuncPtr>(
        wrap(reinterpret_cast<const char*>(name), reinterpret_cast<void*>(real(name))));
}
__attribute__((visibility("default"))) __GLXextFuncPtr glXGetProcAddress(const GLubyte* name) {
    static auto real = next<__GLXextFuncPtr (*)(const GLubyte*)>("glXGetProcAddress");
    return reinterpret_cast<__GLXextFuncPtr>(
        wrap(reinterpret_cast<const char*>(name), reinterpret_cast<void*>(real(name))));
}
__attribute__((visibility("default"))) __eglMustCastToProperFunctionPointerType eglGetProcAddress(const char* name) {
    static auto real = next<__eglMustCastToProperFunctionPointerType (*)(const char*)>("eglGetProcAddress");
    return reinterpret_cast<__eglMustCastToProperFunctionPointerType>(wrap(name, reinterpret_cast<void*>(real(name))));
}

// ---- GL 1.1, by name -------------------------------------------------------------

#define TIMED_VOID(fn, params, args)                        \
    __attribute__((visibility("default"))) void fn params { \
        static auto real = next<void(*) params>(#fn);       \
        const auto start = Clock::now();                    \
        real args;                                          \
        record(#fn, start);                                 \
    }

TIMED_VOID(glDrawArrays, (GLenum mode, GLint first, GLsizei count), (mode, first, count))
TIMED_VOID(glClear, (GLbitfield mask), (mask))
TIMED_VOID(glReadPixels, (GLint x, GLint y, GLsizei w, GLsizei h, GLenum f, GLenum t, void* p), (x, y, w, h, f, t, p))
TIMED_VOID(glTexSubImage2D,
           (GLenum target, GLint level, GLint x, GLint y, GLsizei w, GLsizei h, GLenum f, GLenum t, const void* p),
           (target, level, x, y, w, h, f, t, p))
TIMED_VOID(glTexImage2D,
           (GLenum target, GLint level, GLint i, GLsizei w, GLsizei h, GLint b, GLenum f, GLenum t, const void* p),
           (target, level, i, w, h, b, f, t, p))
TIMED_VOID(glBindTexture, (GLenum target, GLuint texture), (target, texture))
TIMED_VOID(glViewport, (GLint x, GLint y, GLsizei w, GLsizei h), (x, y, w, h))
TIMED_VOID(glFlush, (), ())
TIMED_VOID(glFinish, (), ())
TIMED_VOID(glPixelStorei, (GLenum name, GLint value), (name, value))

}  // extern "C"
