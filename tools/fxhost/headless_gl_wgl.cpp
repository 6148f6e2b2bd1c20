/*
 * Builds an OpenGL 4.1 core context on a hidden window and tears it down again. Creation runs as a
 * chain: window class, window, pixel format, a temporary legacy context, the core context made
 * through it, then GLEW's function pointers. Each handle goes into a member as soon as it exists,
 * so a later failure can call destroy() to undo just what was built. WGL makes a context current
 * per thread, so create, GL calls and destroy belong on the same thread.
 */
#include "headless_gl.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <GL/glew.h>
#include <GL/wglew.h>
#include <windows.h>

namespace fxhost {
namespace {

constexpr wchar_t kWindowClass[] = L"fxhost-gl";

LRESULT CALLBACK windowProc(HWND wnd, UINT message, WPARAM w, LPARAM l) { return DefWindowProcW(wnd, message, w, l); }

bool registerWindowClass() {
    // The static initialiser runs once per process, so later calls get the first result back, a
    // failure included.
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.style = CS_OWNDC;  // one device context for the window's whole life
        wc.lpfnWndProc = windowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kWindowClass;
        return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

}  // namespace

void* createWglContext(void* deviceContext, void* share, bool debug) {
    // Looked up on each call, because WGL resolves extension functions only while a context is
    // current and may return different pointers for different pixel formats.
    auto createContextAttribs = reinterpret_cast<PFNWGLCREATECONTEXTATTRIBSARBPROC>(
        reinterpret_cast<void*>(wglGetProcAddress("wglCreateContextAttribsARB")));
    const int attribs[] = {WGL_CONTEXT_MAJOR_VERSION_ARB,
                           4,
                           WGL_CONTEXT_MINOR_VERSION_ARB,
                           1,
                           WGL_CONTEXT_PROFILE_MASK_ARB,
                           WGL_CONTEXT_CORE_PROFILE_BIT_ARB,
                           WGL_CONTEXT_FLAGS_ARB,
                           WGL_CONTEXT_FORWARD_COMPATIBLE_BIT_ARB | (debug ? WGL_CONTEXT_DEBUG_BIT_ARB : 0),
                           0};
    return createContextAttribs
               ? createContextAttribs(static_cast<HDC>(deviceContext), static_cast<HGLRC>(share), attribs)
               : nullptr;
}

HeadlessGl::~HeadlessGl() { destroy(); }

bool HeadlessGl::create(bool debug) {
    destroy();
    if (!registerWindowClass()) {
        error_ = "cannot register the GL window class";
        return false;
    }
    // A window is needed only for its pixel format; it is never shown.
    HWND wnd = CreateWindowExW(0, kWindowClass, L"fxhost", WS_OVERLAPPEDWINDOW, 0, 0, 64, 64, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    if (!wnd) {
        error_ = "cannot create the hidden GL window";
        return false;
    }
    display_ = wnd;
    HDC dc = GetDC(wnd);
    surface_ = dc;
    PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = sizeof pfd;
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 32;
    pfd.cAlphaBits = 8;
    pfd.iLayerType = PFD_MAIN_PLANE;
    const int format = dc ? ChoosePixelFormat(dc, &pfd) : 0;
    // Windows lets a window's pixel format be set only once, which a new window per create()
    // respects. A null dc gives format 0 and stops here.
    if (!format || !SetPixelFormat(dc, format, &pfd)) {
        error_ = "no OpenGL pixel format for the hidden window";
        destroy();
        return false;
    }
    // A legacy context exists only to reach wglCreateContextAttribsARB.
    HGLRC legacy = wglCreateContext(dc);
    // The legacy context is in no member, so destroy() would miss it and it must be deleted here.
    if (!legacy || !wglMakeCurrent(dc, legacy)) {
        if (legacy) wglDeleteContext(legacy);
        error_ = "cannot create a legacy WGL context";
        destroy();
        return false;
    }
    // Asked while the legacy context is still current; the answer later picks between the two
    // error texts.
    const bool reachable = wglGetProcAddress("wglCreateContextAttribsARB") != nullptr;
    auto* ctx = static_cast<HGLRC>(createWglContext(dc, nullptr, debug));
    wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(legacy);
    if (!ctx) {
        error_ = reachable ? "cannot create an OpenGL 4.1 core context" : "WGL has no wglCreateContextAttribsARB";
        destroy();
        return false;
    }
    // Stored before it is made current, so that destroy() also deletes it if that step fails.
    context_ = ctx;
    if (!wglMakeCurrent(dc, ctx)) {
        error_ = "wglMakeCurrent failed";
        destroy();
        return false;
    }
    glewExperimental = GL_TRUE;
    const GLenum r = glewInit();
    if (r != GLEW_OK || !glCreateShader || !glFenceSync) {
        error_ = "glewInit failed with code " + std::to_string(r);
        destroy();
        return false;
    }
    return true;
}

// Undoes creation in reverse: the device context is released while its window still exists.
// Nulling the handles makes a repeated call harmless, and error_ stays untouched so callers can
// set it first.
void HeadlessGl::destroy() {
    if (context_) {
        wglMakeCurrent(nullptr, nullptr);
        wglDeleteContext(static_cast<HGLRC>(context_));
    }
    if (surface_) ReleaseDC(static_cast<HWND>(display_), static_cast<HDC>(surface_));
    if (display_) DestroyWindow(static_cast<HWND>(display_));
    display_ = nullptr;
    surface_ = nullptr;
    context_ = nullptr;
}

std::string HeadlessGl::describe() const {
    if (!context_) return "no context";
    auto text = [](GLenum e) {
        // glGetString can return null, from which a std::string must not be built.
        const auto* s = reinterpret_cast<const char*>(glGetString(e));
        return std::string(s ? s : "?");
    };
    return text(GL_VERSION) + " / " + text(GL_RENDERER);
}

}  // namespace fxhost
