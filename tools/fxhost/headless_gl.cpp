/*
 * Brings up an OpenGL 4.1 core context through EGL without a window or surface, then loads the GL
 * entry points with GLEW. The steps of create build on each other: display, API, config, context,
 * making it current, GLEW. Once display_ is stored, a failure sets error_ and calls destroy, which
 * undoes as much as was built and leaves error_ readable.
 */
#include "headless_gl.h"

#include <GL/glew.h>
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <link.h>

#include <cstring>

namespace fxhost {
namespace {

// Keep Mesa's driver mapped for the life of the process: when eglTerminate
// unloads it, LeakSanitizer loses sight of the driver's globals and reports
// their blocks as leaked.
int pinDriver(dl_phdr_info* info, size_t, void*) {
    // RTLD_NOLOAD makes dlopen act only on a library that is already mapped, so this adds
    // RTLD_NODELETE to it and loads nothing new.
    if (info->dlpi_name && std::strstr(info->dlpi_name, "_dri.so"))
        dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    return 0;
}

}  // namespace

HeadlessGl::~HeadlessGl() { destroy(); }

bool HeadlessGl::create(bool debug) {
    destroy();
    auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    EGLDisplay dpy = getPlatformDisplay
                         ? getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr)
                         : EGL_NO_DISPLAY;
    if (dpy == EGL_NO_DISPLAY) {
        error_ = "no EGL surfaceless display (is Mesa's libegl-mesa0 installed?)";
        return false;
    }
    EGLint major = 0, minor = 0;
    if (!eglInitialize(dpy, &major, &minor)) {
        error_ = "eglInitialize failed";
        return false;
    }
    // Stored only after eglInitialize succeeded, so destroy never terminates a display that was
    // not initialized.
    display_ = dpy;
    // The search can find the driver only once eglInitialize has mapped it.
    dl_iterate_phdr(pinDriver, nullptr);
    // eglCreateContext makes a context for the API bound here; EGL's default is OpenGL ES.
    if (!eglBindAPI(EGL_OPENGL_API)) {
        error_ = "EGL has no desktop OpenGL";
        destroy();
        return false;
    }
    // The pbuffer bit replaces EGL's default of window support, which a platform without windows
    // cannot offer; no pbuffer is ever made.
    const EGLint configAttribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                    EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                                    EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!eglChooseConfig(dpy, configAttribs, &config, 1, &count) || count < 1) {
        error_ = "no EGL config for desktop OpenGL";
        destroy();
        return false;
    }
    const EGLint contextAttribs[] = {EGL_CONTEXT_MAJOR_VERSION,
                                     4,
                                     EGL_CONTEXT_MINOR_VERSION,
                                     1,
                                     EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                     EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                     EGL_CONTEXT_OPENGL_FORWARD_COMPATIBLE,
                                     EGL_TRUE,
                                     EGL_CONTEXT_OPENGL_DEBUG,
                                     debug ? EGL_TRUE : EGL_FALSE,
                                     EGL_NONE};
    EGLContext ctx = eglCreateContext(dpy, config, EGL_NO_CONTEXT, contextAttribs);
    if (ctx == EGL_NO_CONTEXT) {
        error_ = "cannot create an OpenGL 4.1 core context";
        destroy();
        return false;
    }
    context_ = ctx;
    if (!eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx)) {
        error_ = "eglMakeCurrent failed";
        destroy();
        return false;
    }
    // Makes GLEW look up entry points even where the driver's extension list does not name them.
    glewExperimental = GL_TRUE;
    const GLenum r = glewInit();
    // Debian's GLEW is built for GLX: under EGL its last step reports "no GLX
    // display" after every core entry point has been loaded.
    if (r != GLEW_OK && !(r == GLEW_ERROR_NO_GLX_DISPLAY && glCreateShader && glFenceSync)) {
        error_ = "glewInit failed with code " + std::to_string(r);
        destroy();
        return false;
    }
    return true;
}

void HeadlessGl::destroy() {
    auto dpy = static_cast<EGLDisplay>(display_);
    if (dpy) {
        // A context that is still current would only be marked for deletion, so this thread lets
        // go of it first.
        eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (context_) eglDestroyContext(dpy, static_cast<EGLContext>(context_));
        eglTerminate(dpy);
    }
    display_ = nullptr;
    context_ = nullptr;
}

// context_ tells that a context was made, not that it is current on this thread; a null from
// glGetString becomes "?", since std::string cannot be built from null.
std::string HeadlessGl::describe() const {
    if (!context_) return "no context";
    auto text = [](GLenum e) {
        const auto* s = reinterpret_cast<const char*>(glGetString(e));
        return std::string(s ? s : "?");
    };
    return text(GL_VERSION) + " / " + text(GL_RENDERER);
}

}  // namespace fxhost
