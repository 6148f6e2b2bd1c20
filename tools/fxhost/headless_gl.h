// A headless OpenGL 4.1+ core-profile context. Rendering goes into
// framebuffer objects only; nothing is ever shown.
// Linux (headless_gl.cpp): EGL on Mesa's surfaceless platform, no display
// server needed. Windows (headless_gl_wgl.cpp): WGL on a hidden window.
#pragma once

#include <string>

namespace fxhost {

class HeadlessGl {
public:
    HeadlessGl() = default;
    HeadlessGl(const HeadlessGl&) = delete;
    HeadlessGl& operator=(const HeadlessGl&) = delete;
    ~HeadlessGl();

    // Creates the context, makes it current on the calling thread and loads
    // the host's own GL entry points. False with `error()` set on failure.
    // `debug` asks for a debug context, whose driver reports errors and
    // warnings through the debug output (gl_debug.h).
    bool create(bool debug = false);
    void destroy();
    bool current() const { return context_ != nullptr; }
    const std::string& error() const { return error_; }
    std::string describe() const;  // GL version and renderer

private:
    void* display_ = nullptr;  // EGLDisplay; Windows: the hidden window
#ifdef _WIN32
    void* surface_ = nullptr;  // the window's device context (EGL draws without a surface)
#endif
    void* context_ = nullptr;  // EGLContext / HGLRC
    std::string error_;
};

#ifdef _WIN32
// A 4.1 core-profile WGL context (an HGLRC) on `deviceContext` (an HDC with an
// OpenGL pixel format) that shares objects with `share` (an HGLRC, or none),
// not made current; null when WGL gives none. A context must be current, for
// wglCreateContextAttribsARB.
void* createWglContext(void* deviceContext, void* share, bool debug);
#endif

}  // namespace fxhost
