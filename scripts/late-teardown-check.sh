#!/usr/bin/env bash
# Shows, without the plugin and without the test framework, why every test
# program releases its GL before main returns (tests/support/gl_test_env.cpp:
# in a Google Test environment's TearDown; the fuzzer: in an atexit handler
# registered after the driver loaded) and never from a function-local static.
#
# A static's destructor runs in the reverse order of registration, and one
# registered before EGL loaded the driver runs after the driver's own exit
# handlers (Mesa stops its queue threads in an atexit handler; its libraries'
# destructors have run). The program below makes a context on the
# surfaceless platform, compiles and draws a few programs, and returns: with
# the release in such a destructor ("late"), on zink (GL on Vulkan) the heap
# is corrupted at exit in many runs ("double free or corruption (!prev)",
# "corrupted double-linked list", SIGSEGV) and some hang there; released
# before main returns ("early") none does. llvmpipe, whose shaders compile on the calling
# thread, survived both ways here.
#
# Prints, per driver and way, the runs that passed and the messages of those
# that failed. Exit status 0 when no "early" run failed; the "late" figures
# are reported either way (a driver that survives them is not wrong).
#   bash scripts/late-teardown-check.sh [RUNS] [CPUS]   (default 20 runs, any CPU)
set -u
runs=${1:-20}
cpus=${2:-}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -m 700 "$dir/xdg"  # zink's XDG_RUNTIME_DIR

cat > "$dir/late_teardown.cpp" <<'EOF'
// EGL released from a function-local static's destructor ("late": registered
// before EGL loaded the driver, so run after the driver's own exit handlers)
// or before main returns ("early").
#include <EGL/egl.h>
#include <EGL/eglext.h>
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <cstdio>
#include <cstring>

struct Gl {
    EGLDisplay dpy = EGL_NO_DISPLAY;
    EGLContext ctx = EGL_NO_CONTEXT;
    void release() {
        if (dpy == EGL_NO_DISPLAY) return;
        eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (ctx != EGL_NO_CONTEXT) eglDestroyContext(dpy, ctx);
        eglTerminate(dpy);
        dpy = EGL_NO_DISPLAY;
    }
    ~Gl() { release(); }
};

Gl& gl() {
    static Gl g;  // its destructor is registered here, before EGL loads the driver
    return g;
}

int main(int argc, char** argv) {
    const bool early = argc > 1 && std::strcmp(argv[1], "early") == 0;
    Gl& g = gl();
    auto getDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    g.dpy = getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (!eglInitialize(g.dpy, nullptr, nullptr)) return 2;
    eglBindAPI(EGL_OPENGL_API);
    const EGLint cfg[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    EGLConfig config;
    EGLint n = 0;
    eglChooseConfig(g.dpy, cfg, &config, 1, &n);
    const EGLint attrs[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 1,
                            EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    g.ctx = eglCreateContext(g.dpy, config, EGL_NO_CONTEXT, attrs);
    if (g.ctx == EGL_NO_CONTEXT || !eglMakeCurrent(g.dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, g.ctx)) return 3;
    // Some work in flight at exit: textures, a framebuffer, clears, no finish.
    GLuint tex[8];
    glGenTextures(8, tex);
    for (GLuint t : tex) {
        glBindTexture(GL_TEXTURE_2D, t);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 512, 512, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    GLuint fbo;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex[0], 0);
    glViewport(0, 0, 512, 512);
    glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // Programs compiled and drawn: shader variants, pipelines (compiled on the
    // driver's threads where it has them).
    GLuint vao;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    for (int k = 0; k < 6; ++k) {
        char fs[512];
        std::snprintf(fs, sizeof fs,
                      "#version 410 core\nout vec4 c; uniform float u; void main() { c = vec4(%d.0 * 0.1 + u, "
                      "sin(gl_FragCoord.x * %d.0), cos(gl_FragCoord.y), 1.0); }",
                      k, k + 1);
        const char* vs = "#version 410 core\nvoid main() { vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0); gl_Position = vec4(p, 0.0, 1.0); }";
        const char* fsp = fs;
        GLuint v = glCreateShader(GL_VERTEX_SHADER), f = glCreateShader(GL_FRAGMENT_SHADER);
        glShaderSource(v, 1, &vs, nullptr);
        glShaderSource(f, 1, &fsp, nullptr);
        glCompileShader(v);
        glCompileShader(f);
        GLuint prog = glCreateProgram();
        glAttachShader(prog, v);
        glAttachShader(prog, f);
        glLinkProgram(prog);
        glUseProgram(prog);
        for (int b = 0; b < 3; ++b) {
            if (b) glEnable(GL_BLEND); else glDisable(GL_BLEND);
            glBlendFunc(GL_SRC_ALPHA, b == 1 ? GL_ONE : GL_ONE_MINUS_SRC_ALPHA);
            glDrawArrays(GL_TRIANGLES, 0, 3);
        }
    }
    glFlush();
    if (early) g.release();
    std::puts("returning");
    return 0;
}
EOF
c++ -O2 -std=c++20 "$dir/late_teardown.cpp" -o "$dir/late_teardown" -lEGL -lGL || exit 2

pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")
status=0
for driver in llvmpipe zink; do
  envs=()
  [ "$driver" = llvmpipe ] || envs=(MESA_LOADER_DRIVER_OVERRIDE=zink LIBGL_ALWAYS_SOFTWARE=1 XDG_RUNTIME_DIR="$dir/xdg")
  for way in late early; do
    passed=0
    : >"$dir/messages"
    for _ in $(seq "$runs"); do
      # In a subshell, whose own report of a crash ("Aborted") goes nowhere.
      rc=0
      (env "${envs[@]}" timeout 60 "${pin[@]}" "$dir/late_teardown" "$way" >/dev/null 2>"$dir/err"; exit $?) 2>/dev/null || rc=$?
      if [ "$rc" = 0 ]; then
        passed=$((passed + 1))
      elif [ "$rc" = 124 ]; then
        echo "hung at exit (killed after 60 s)" >>"$dir/messages"
      else
        echo "exit $rc: $(head -c 120 "$dir/err" | tr '\n' ' ')" >>"$dir/messages"
      fi
    done
    echo "$driver, released $way: $passed of $runs runs passed"
    sort "$dir/messages" | uniq -c | sed 's/^/    /'
    if [ "$way" = early ] && [ "$passed" != "$runs" ]; then status=1; fi
  done
done
exit $status
