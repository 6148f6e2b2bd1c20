// Drives the plugin's entry point as a host would, in a real headless GL
// context: every input is a short script of host actions decoded from the
// fuzz bytes (plugMain calls with well-formed, bogus or missing records;
// textures and framebuffers made, deleted and lied about; GL state left
// dirty between calls; log callbacks swapped; the plugin's fault seams armed,
// so that a shader, a program's link, a framebuffer, a texture's storage, a
// read-back's map or fence, the analysis thread's start or an analysis fails
// inside it, and the script goes on calling it). Every instance is destroyed,
// every fault cancelled and every GL object of the input released before the
// next input starts.
//
// Oracles beyond the sanitizers: after a frame that the plugin reports as
// drawn, the state it promises to reset is at its defaults and the host's
// framebuffer is bound again; a pass-through frame (Mix at 0) of an honest
// RGBA8 input into a framebuffer of the same size reproduces the input; every
// log line is non-null, no longer than the queue's line limit, one of the
// plugin's texts, and delivered on the host's thread; a host that calls the
// plugin from its log callback gets right answers; after the host's teardown
// of every instance, no GL object the plugin made (of any kind) and no thread
// it started is left.
#include <fuzzer/FuzzedDataProvider.h>

#include <GL/glew.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fx/gl_resources.h"
#include "headless_gl.h"
#include "plugin/ffgl_abi.h"
#include "plugmain_target.h"
#include "support/thread_census.h"

using fuzztarget::plugMain;
using fuzztarget::SetLogCallback;

namespace {

// Per-input limits that keep llvmpipe quick.
constexpr int kMaxActions = 96;
// Counts calls made through recordCall(). The read of Mix in checkPassThrough(), the calls from
// reenteringLine() and the teardown in finish() go straight to call() and do not use up this
// budget.
constexpr int kMaxPlugCalls = 64;
constexpr int kMaxEdge = 256;  // textures, framebuffers and usual viewports, in pixels
// Deleted textures keep their slot, so the pool fills up after five more additions to the starting
// one. Later requests to add are ignored.
constexpr size_t kMaxTextures = 6;
constexpr size_t kMaxFramebuffers = 3;
// An instance created while this many are live is destroyed again at once by recordCall(), and its
// address joins the stale handles.
constexpr size_t kMaxInstances = 4;
constexpr uint32_t kParamCount = 12;    // the plugin's parameter list, for likely indices
constexpr int kMaxPixelError = 1;       // per channel, for the pass-through check
constexpr size_t kLogLineLimit = 2047;  // characters per delivered log line
constexpr uint32_t kMixIndex = 9;       // "Mix" in the parameter list

// Counters printed at exit.
uint64_t plugCalls = 0;
uint64_t inputsRun = 0;
uint64_t framesDrawn = 0;
uint64_t logLines = 0;

// std::abort raises a signal that libFuzzer treats as a crash, so the input that broke the rule is
// saved. It also skips atexit handlers, so report() prints nothing after a failed oracle.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "plugmain_fuzz: oracle failed: %s\n", what);
    std::abort();
}

// After the host destroyed every instance: the plugin's live GL objects of
// every kind are zero and its analysis threads are gone.
void checkNothingLeft() {
    static const char* const kinds[] = {"textures", "framebuffers", "programs", "vertex arrays",
                                        "buffers",  "fences",       "shaders",  "samplers"};
    static_assert(std::size(kinds) == static_cast<size_t>(fx::GlKind::Count));
    for (size_t k = 0; k < std::size(kinds); ++k) {
        const int n = fuzztarget::liveGlObjects(static_cast<fx::GlKind>(k));
        if (n != 0) {
            char what[128];
            std::snprintf(what, sizeof what, "%d %s left after every instance was destroyed", n, kinds[k]);
            fail(what);
        }
    }
    if (const long threads = testenv::threadsLeft(fuzztarget::workerThreads); threads != 0) {
        char what[128];
        std::snprintf(what, sizeof what, "%ld analysis threads left after every instance was destroyed", threads);
        fail(what);
    }
}

// PLUGMAIN_FUZZ_TRACE=1 prints every call, to read what a reproducer does.
bool tracing() {
    // The variable is read once, on the first call. Unset or exactly "0" means off; anything else,
    // even an empty value, turns tracing on.
    static const bool trace = [] {
        const char* v = std::getenv("PLUGMAIN_FUZZ_TRACE");
        return v && std::strcmp(v, "0") != 0;
    }();
    return trace;
}

// A plugMain call that does not return (a lock taken twice, a wait that never
// ends) fails by its code after PLUGMAIN_FUZZ_CALL_LIMIT seconds (default 60),
// instead of hanging the run.
std::atomic<int64_t> callStarted{0};  // steady-clock nanoseconds of the outermost call running; 0: none
std::atomic<uint32_t> callCode{0};
int callDepth = 0;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void watchCalls() {
    const char* v = std::getenv("PLUGMAIN_FUZZ_CALL_LIMIT");
    const int64_t limit = int64_t{v && std::atoi(v) > 0 ? std::atoi(v) : 60} * 1000000000;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const int64_t started = callStarted.load();
        if (started != 0 && nowNs() - started > limit) {
            std::fprintf(stderr, "plugmain_fuzz: plugMain(%u) has not returned after %lld s\n", callCode.load(),
                         static_cast<long long>(limit / 1000000000));
            fail("a plugMain call that does not return");
        }
    }
}

ffgl::Value call(uint32_t code, ffgl::Value input, void* handle) {
    ++plugCalls;
    if (callDepth++ == 0) {
        callCode.store(code);
        callStarted.store(nowNs());
    }
    if (tracing()) {
        std::fprintf(stderr, "plugMain(%u, 0x%llx, %p)", code, static_cast<unsigned long long>(input.raw), handle);
        if ((code == ffgl::kInstantiateGL || code == ffgl::kResize) && input.pointer) {
            const auto* v = static_cast<const ffgl::ViewportRecord*>(input.pointer);
            std::fprintf(stderr, " viewport %u,%u %ux%u", v->x, v->y, v->width, v->height);
        }
        if (code == ffgl::kSetParameter && input.pointer) {
            const auto* r = static_cast<const ffgl::SetParamRecord*>(input.pointer);
            std::fprintf(stderr, " parameter %u = %g", r->index, static_cast<double>(r->value.f32));
        }
        const auto* frame = static_cast<const ffgl::FrameRecord*>(input.pointer);
        if (code == ffgl::kProcessOpenGL && frame) {
            std::fprintf(stderr, " inputs %u framebuffer %u", frame->inputCount, frame->hostFramebuffer);
            if (frame->inputs && frame->inputs[0]) {
                const ffgl::TextureRecord& t = *frame->inputs[0];
                std::fprintf(stderr, " texture %u picture %ux%u hardware %ux%u", t.handle, t.width, t.height,
                             t.hardwareWidth, t.hardwareHeight);
            }
        }
    }
    const ffgl::Value r = plugMain(code, input, handle);
    if (--callDepth == 0) callStarted.store(0);
    if (tracing()) std::fprintf(stderr, " -> 0x%llx\n", static_cast<unsigned long long>(r.raw));
    return r;
}

// ---- log lines ---------------------------------------------------------------

// The system's own texts, written out here a second time: a line must be one
// of them with its arguments filled in (%s any text, %d and %u decimal, %x
// hex), or the start of one cut at the line limit.
constexpr const char* kLogTexts[] = {
    "%s: GL init failed",
    "shader '%s' (%s) failed: %s",
    "program '%s' link failed: %s",
    "fbo incomplete 0x%x (%dx%d fmt 0x%x)",
    "cannot start analysis thread",
    "analysis frame skipped (exception)",
    "depth model failed to load",
    "cannot start depth thread",
    "depth analysis stopped (exception)",
    "host call %u failed (exception)",
};
std::array<uint64_t, std::size(kLogTexts)> linesPerText{};

bool matches(const char* line, const char* format, bool cut) {
    if (*format == '\0') return *line == '\0';
    if (*line == '\0') return cut;
    if (format[0] == '%' && format[1] == 's') {
        for (const char* l = line;; ++l) {
            if (matches(l, format + 2, cut)) return true;
            if (*l == '\0') return false;
        }
    }
    if (format[0] == '%' && (format[1] == 'd' || format[1] == 'u' || format[1] == 'x')) {
        const char* l = line;
        if (format[1] == 'd' && *l == '-') ++l;
        const auto digit = [hex = format[1] == 'x'](char c) {
            return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        };
        if (!digit(*l)) return cut && *l == '\0';
        while (digit(*l)) ++l;
        return matches(l, format + 2, cut);
    }
    return *line == *format && matches(line + 1, format + 1, cut);
}

// The thread that plays the host: the only one that calls the plugin, so
// the only one the plugin may call back on.
std::thread::id hostThread;

void countLine(const char* line) {
    ++logLines;
    if (!line) fail("log callback got a null line");
    if (std::this_thread::get_id() != hostThread) fail("a log line delivered off the host's rendering thread");
    const size_t length = std::strlen(line);
    if (length > kLogLineLimit) fail("log line longer than the line limit");
    // A cut line also fits every text that starts with %s: texts with a fixed
    // start are tried first, so that each line is counted under its own.
    for (const bool fixedStart : {true, false})
        for (size_t t = 0; t < std::size(kLogTexts); ++t)
            if ((kLogTexts[t][0] != '%') == fixedStart && matches(line, kLogTexts[t], length == kLogLineLimit)) {
                ++linesPerText[t];
                return;
            }
    std::fprintf(stderr, "plugmain_fuzz: the line: \"%.200s\"\n", line);
    fail("a log line that is none of the plugin's texts");
}

// A host that calls the plugin while it is being told a log line: it asks
// about the parameters and, once per input, creates and destroys an instance
// of its own (which flushes the log queue inside the delivery).
int callbackDepth = 0;
bool nestedInstanceMade = false;

void reenteringLine(const char* line) {
    countLine(line);
    if (callbackDepth > 0) return;
    ++callbackDepth;
    if (call(ffgl::kGetNumParameters, ffgl::fromU32(0), nullptr).u32 != kParamCount)
        fail("the parameter count asked from the log callback is not 12");
    if (!call(ffgl::kGetParameterName, ffgl::fromU32(static_cast<uint32_t>(logLines % kParamCount)), nullptr).pointer)
        fail("a parameter name asked from the log callback is null");
    if (!nestedInstanceMade) {
        nestedInstanceMade = true;
        const ffgl::ViewportRecord v{0, 0, 16, 16};
        const ffgl::Value h = call(ffgl::kInstantiateGL, ffgl::fromPointer(&v), nullptr);
        if (h.u32 != ffgl::kFailure && h.pointer && call(ffgl::kDeinstantiateGL, ffgl::fromU32(0), h.pointer).u32 != 0)
            fail("an instance made from the log callback could not be destroyed");
    }
    --callbackDepth;
}

// ---- faults ------------------------------------------------------------------

using fx::faults::Fault;
using fx::faults::ProgramStep;

// What an input may make fail, and how the report names it.
struct FaultKind {
    Fault fault;
    const char* name;
};
constexpr FaultKind kInputFaults[] = {
    {Fault::kShaderCompile, "shader compile"},       {Fault::kFramebufferIncomplete, "framebuffer incomplete"},
    {Fault::kTextureStorage, "texture storage"},     {Fault::kBufferMap, "read-back map"},
    {Fault::kWorkerException, "analysis throws"},    {Fault::kThreadStart, "thread start"},
    {Fault::kFenceUnsignalled, "fence unsignalled"},
};
constexpr const char* kProgramStepNames[] = {"program vs compile", "program fs compile", "program link"};
// The passes the plugin links, by the names its log lines print.
constexpr const char* kPasses[] = {"copy", "subject-down", "subject-refine", "subject-alpha", "Zorv FX Pinprint"};
constexpr int kMaxFaultTimes = 16;
constexpr int kMaxFencePolls = 48;
constexpr size_t kMaxInfoLog = 5000;  // longer than the plugin's 4096-byte info-log buffer

// ---- the host's GL objects -------------------------------------------------

struct HostTexture {
    // The name is kept after deletion, so that the script can go on handing it to the plugin as a
    // stale texture.
    GLuint name = 0;
    int width = 0, height = 0;  // picture in the lower-left corner
    int hardwareWidth = 0, hardwareHeight = 0;
    bool rgba8 = false;
    bool complete = false;  // filters set so that level 0 alone samples
    // Guards against deleting or binding the name again: GL may reuse a freed name, and by then it
    // could belong to a different object, even one of the plugin's.
    bool deleted = false;
    std::vector<uint8_t> pixels;  // RGBA8 contents, hardware size, row 0 at the bottom
};

struct HostFramebuffer {
    GLuint framebuffer = 0;
    GLuint texture = 0;
    int width = 0, height = 0;
    bool deleted = false;
};

// Objects that live as long as the process: what a dirty host leaves bound.
struct DirtyKit {
    GLuint vertexArray = 0;
    GLuint arrayBuffer = 0;
    GLuint packBuffer = 0;
    GLuint unpackBuffer = 0;
    GLuint program = 0;
};

// Created in LLVMFuzzerInitialize and kept until the process ends, because the kit and each
// input's objects live in this context.
fxhost::HeadlessGl* context = nullptr;
DirtyKit kit;

// The caller owns the returned shader and deletes it after linking.
GLuint compile(GLenum type, const char* text) {
    const GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &text, nullptr);
    glCompileShader(s);
    return s;
}

void createKit() {
    glGenVertexArrays(1, &kit.vertexArray);
    glGenBuffers(1, &kit.arrayBuffer);
    glGenBuffers(1, &kit.packBuffer);
    glGenBuffers(1, &kit.unpackBuffer);
    // The vertex array has to be bound before the attribute is set up, because it is the vertex
    // array that records the enabled attribute and the buffer it reads from.
    glBindVertexArray(kit.vertexArray);
    glBindBuffer(GL_ARRAY_BUFFER, kit.arrayBuffer);
    const float triangle[] = {0.f, 0.f, 1.f, 0.f, 0.f, 1.f};
    glBufferData(GL_ARRAY_BUFFER, sizeof triangle, triangle, GL_STATIC_DRAW);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glEnableVertexAttribArray(0);
    // With the vertex array unbound first, nothing done afterwards can change what it recorded.
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    // Small buffers: a plugin that reads back or uploads through a buffer the
    // host left bound would overrun them (GL reports that as an error).
    glBindBuffer(GL_PIXEL_PACK_BUFFER, kit.packBuffer);
    // 64 bytes hold 16 RGBA8 pixels, a 4 by 4 block. Even an 8 by 8 read-back needs 256 bytes and
    // would not fit.
    glBufferData(GL_PIXEL_PACK_BUFFER, 64, nullptr, GL_STREAM_READ);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, kit.unpackBuffer);
    glBufferData(GL_PIXEL_UNPACK_BUFFER, 64, nullptr, GL_STREAM_DRAW);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    const GLuint vs = compile(GL_VERTEX_SHADER,
                              "#version 410 core\nlayout(location=0) in vec2 p;\n"
                              "void main(){ gl_Position = vec4(p, 0.0, 1.0); }\n");
    const GLuint fs = compile(GL_FRAGMENT_SHADER,
                              "#version 410 core\nout vec4 c;\nuniform vec4 uTint;\n"
                              "void main(){ c = uTint; }\n");
    kit.program = glCreateProgram();
    glAttachShader(kit.program, vs);
    glAttachShader(kit.program, fs);
    glLinkProgram(kit.program);
    // GL keeps a shader that is attached to a program until the program goes, so this drops the
    // harness's names without harming the linked program.
    glDeleteShader(vs);
    glDeleteShader(fs);
}

// The defaults a well-behaved host leaves; every input starts from them.
void resetHostState() {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glUseProgram(0);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    // Counting down leaves texture unit 0 active when the loop ends. Sixteen units are enough,
    // since dirtyState() binds textures on units 0 to 15.
    for (int unit = 15; unit >= 0; --unit) {
        glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
        glBindTexture(GL_TEXTURE_2D, 0);
        glBindTexture(GL_TEXTURE_3D, 0);
    }
    glDisable(GL_BLEND);
    glBlendEquation(GL_FUNC_ADD);
    glBlendFunc(GL_ONE, GL_ZERO);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    for (GLenum e : {GL_UNPACK_ROW_LENGTH, GL_UNPACK_SKIP_ROWS, GL_UNPACK_SKIP_PIXELS, GL_UNPACK_IMAGE_HEIGHT,
                     GL_UNPACK_SKIP_IMAGES, GL_PACK_ROW_LENGTH, GL_PACK_SKIP_ROWS, GL_PACK_SKIP_PIXELS,
                     GL_PACK_IMAGE_HEIGHT, GL_PACK_SKIP_IMAGES, GL_UNPACK_SWAP_BYTES, GL_PACK_SWAP_BYTES})
        glPixelStorei(e, 0);
    // The alignments are set apart from the loop above because 0 is not a legal alignment; the GL
    // default is 4.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // Reading an error clears it, and more than one may be pending. Errors provoked by this
    // input's bogus names and sizes are drained here, so they cannot be taken for errors of later
    // work.
    while (glGetError() != GL_NO_ERROR) {
    }
}

// The harness's own uploads and framebuffer set-up run with default unpack
// state and leave whatever dirt the "host" had made exactly as it was.
class HarnessGlScope {
public:
    // Saving must be finished before anything is changed, or the destructor would restore the
    // harness's values in place of the host's. Array slot i of unpack_ belongs to kUnpack[i],
    // which both loops rely on.
    HarnessGlScope() {
        for (size_t i = 0; i < kUnpack.size(); ++i) glGetIntegerv(kUnpack[i], &unpack_[i]);
        glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpackBuffer_);
        glGetIntegerv(GL_ACTIVE_TEXTURE, &activeTexture_);
        // Texture bindings belong to the active unit. The host's unit is saved first, then unit 0
        // is made active so that the bindings read below are those of the unit on which the
        // harness will work.
        glActiveTexture(GL_TEXTURE0);
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture2d_);
        glGetIntegerv(GL_TEXTURE_BINDING_3D, &texture3d_);
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFramebuffer_);
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer_);
        // While an unpack buffer is bound, GL takes the data argument of glTexImage2D as an offset
        // into that buffer and not as a memory address. Unbinding it makes the uploads read the
        // harness's own vectors.
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        for (GLenum e : kUnpack) glPixelStorei(e, e == GL_UNPACK_ALIGNMENT ? 1 : 0);
    }
    ~HarnessGlScope() {
        for (size_t i = 0; i < kUnpack.size(); ++i) glPixelStorei(kUnpack[i], unpack_[i]);
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(unpackBuffer_));
        // These bindings were read on unit 0, so they have to be put back before the host's active
        // unit is restored. Code inside the scope must therefore leave unit 0 active.
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texture2d_));
        glBindTexture(GL_TEXTURE_3D, static_cast<GLuint>(texture3d_));
        glActiveTexture(static_cast<GLenum>(activeTexture_));
        // The two framebuffer bindings are kept apart because dirtyState() can set one without the
        // other, while binding GL_FRAMEBUFFER in addFramebuffer() overwrites both.
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(drawFramebuffer_));
        glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(readFramebuffer_));
    }
    HarnessGlScope(const HarnessGlScope&) = delete;
    HarnessGlScope& operator=(const HarnessGlScope&) = delete;

private:
    static constexpr std::array<GLenum, 7> kUnpack = {
        GL_UNPACK_ALIGNMENT,    GL_UNPACK_ROW_LENGTH,  GL_UNPACK_SKIP_ROWS, GL_UNPACK_SKIP_PIXELS,
        GL_UNPACK_IMAGE_HEIGHT, GL_UNPACK_SKIP_IMAGES, GL_UNPACK_SWAP_BYTES};
    std::array<GLint, 7> unpack_{};
    GLint unpackBuffer_ = 0, activeTexture_ = 0, texture2d_ = 0, texture3d_ = 0;
    GLint drawFramebuffer_ = 0, readFramebuffer_ = 0;
};

// A state of zero would stay zero for good, so callers must seed it with something else;
// addTexture() sets the lowest bit for that reason.
uint32_t rng(uint32_t& s) {  // xorshift32, for texture contents
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// ---- one input ---------------------------------------------------------------

class Script {
public:
    // FuzzedDataProvider keeps a view of the bytes and does not copy them, so the data must
    // outlive the script. Once the bytes run out, a ranged choice yields its lower bound, so an
    // action that has begun can still finish.
    explicit Script(const uint8_t* data, size_t size) : d_(data, size) {}
    // Teardown sits in the destructor so that it runs for each input, even an empty one that
    // performs no action.
    ~Script() { finish(); }

    void run() {
        // One texture and one framebuffer exist before the first action, and neither pool shrinks
        // until finish(). That is why the picks from 0 to size() - 1 need no test for an empty
        // pool. Seed 1 gives a complete, linearly filtered, edge-clamped texture of the
        // framebuffer's size, which suits the pass-through check.
        addTexture(64, 64, 64, 64, 0, 1u);
        addFramebuffer(64, 64);
        // An action makes at most one call through recordCall(), so the budget of 64 is never
        // exceeded. The step limit is needed too, since actions such as dirtying state do not
        // count as calls.
        for (int step = 0; step < kMaxActions && d_.remaining_bytes() > 0 && calls_ < kMaxPlugCalls; ++step) act();
    }

private:
    // ---- values ----
    uint32_t index() {
        // Five of the eight choices give a valid index. The others are 12, the first one past the
        // end, a random 32-bit number and the largest one.
        switch (d_.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: return kParamCount;
        case 1: return d_.ConsumeIntegral<uint32_t>();
        case 2: return std::numeric_limits<uint32_t>::max();
        default: return d_.ConsumeIntegralInRange<uint32_t>(0, kParamCount - 1);
        }
    }

    float number() {
        switch (d_.ConsumeIntegralInRange<int>(0, 13)) {
        case 0: return std::numeric_limits<float>::quiet_NaN();
        case 1: return std::numeric_limits<float>::infinity();
        case 2: return -std::numeric_limits<float>::infinity();
        case 3: return std::numeric_limits<float>::denorm_min();
        case 4: return -0.f;
        case 5: return std::numeric_limits<float>::max();
        case 6: return -std::numeric_limits<float>::max();
        // Reinterprets 32 random bits, which reaches NaNs with unusual payloads and denormals that
        // the fixed cases leave out.
        case 7: return std::bit_cast<float>(d_.ConsumeIntegral<uint32_t>());
        case 8: return d_.ConsumeFloatingPointInRange<float>(-2.f, 5.f);
        // Gives the half steps from -0.5 to 3.0. Every second one is a whole number, the kind of
        // value that warmUpDriver() uses to choose a mode, and the two ends lie outside 0 to 1.
        case 9: return static_cast<float>(d_.ConsumeIntegralInRange<int>(-1, 6)) * 0.5f;
        default: return d_.ConsumeProbability<float>();
        }
    }

    uint32_t edge() {
        switch (d_.ConsumeIntegralInRange<int>(0, 15)) {
        case 0: return 0;
        case 1: return 65535;
        // This is one more than the largest signed 32-bit integer, so it turns negative if the
        // size is converted to int. The next case becomes -1 in the same way.
        case 2: return 0x80000000u;
        case 3: return 0xFFFFFFFFu;
        case 4: return d_.ConsumeIntegral<uint32_t>();
        default: return d_.ConsumeIntegralInRange<uint32_t>(1, kMaxEdge);
        }
    }

    void* handle() {
        const int kind = d_.ConsumeIntegralInRange<int>(0, 9);
        if (kind == 0) return nullptr;
        // With no stale handle yet, this choice falls through to a live one, so early bytes are
        // not wasted on a null handle.
        if (kind == 1 && !stale_.empty()) return stale_[d_.ConsumeIntegralInRange<size_t>(0, stale_.size() - 1)];
        // Never dereferenced by a correct dispatcher; the harness's own
        // address keeps it a pointer-shaped value.
        if (kind == 2) return reinterpret_cast<uint8_t*>(&zeros_) + d_.ConsumeIntegralInRange<int>(0, 7) * 8;
        if (live_.empty()) return nullptr;
        return live_[d_.ConsumeIntegralInRange<size_t>(0, live_.size() - 1)];
    }

    // ---- host objects ----
    void addTexture(int w, int h, int hw, int hh, int format, uint32_t seed) {
        // No bytes are consumed here, but callers have already drawn the sizes, format and seed. A
        // full pool thus does not change how the rest of the input is decoded.
        if (textures_.size() >= kMaxTextures) return;
        HostTexture t;
        t.width = w;
        t.height = h;
        t.hardwareWidth = hw;
        t.hardwareHeight = hh;
        static constexpr GLenum kFormats[] = {GL_RGBA8, GL_RGBA16F, GL_R8, GL_RGBA32F, GL_SRGB8_ALPHA8};
        // GL converts the same RGBA8 bytes into each of these formats. Only a plain GL_RGBA8
        // texture is compared byte for byte later, because the others lose channels, change
        // precision or apply an sRGB curve when sampled.
        const GLenum internal = kFormats[format % 5];
        t.rgba8 = internal == GL_RGBA8;
        t.pixels.resize(size_t(hw) * size_t(hh) * 4);
        // Seeds 6 and 7 produce the same pixels, as the lowest bit is forced on. The bits above it
        // also choose completeness, filter and wrap mode, so contents and sampling settings come
        // from one number.
        uint32_t s = seed | 1u;
        for (uint8_t& b : t.pixels) b = static_cast<uint8_t>(rng(s));
        // Opened before the first bind, so the host's bindings and unpack settings are back in
        // place when the function returns.
        HarnessGlScope scope;
        glGenTextures(1, &t.name);
        glBindTexture(GL_TEXTURE_2D, t.name);
        glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal), hw, hh, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     t.pixels.data());
        // Seed bit 1 clear: no filters set, so the texture is incomplete (it
        // expects mipmaps) and samples as black, as a careless host's would.
        t.complete = (seed & 2u) == 0;
        if (t.complete) {
            const GLint filter = (seed & 4u) ? GL_NEAREST : GL_LINEAR;
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        }
        const GLint wrap = (seed & 8u) ? GL_REPEAT : GL_CLAMP_TO_EDGE;
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
        textures_.push_back(std::move(t));
    }

    // Sizes must be at least 1, because checkPassThrough() relies on no real framebuffer matching
    // the size -1 that viewportOf() gives for an unknown instance.
    void addFramebuffer(int w, int h) {
        if (framebuffers_.size() >= kMaxFramebuffers) return;
        HostFramebuffer f;
        f.width = w;
        f.height = h;
        HarnessGlScope scope;
        glGenTextures(1, &f.texture);
        glBindTexture(GL_TEXTURE_2D, f.texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        // The default minifying filter expects mipmaps that this texture does not have. Setting it
        // makes the texture complete, which matters because textureRecord() may offer it to the
        // plugin as an input.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glGenFramebuffers(1, &f.framebuffer);
        glBindFramebuffer(GL_FRAMEBUFFER, f.framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, f.texture, 0);
        framebuffers_.push_back(f);
    }

    // Made on first use and then shared for the rest of the input. It serves as a name of the
    // wrong kind where a 2D texture is expected, and as dirt on the 3D binding of a unit.
    void ensureTexture3d() {
        if (texture3d_) return;
        HarnessGlScope scope;
        glGenTextures(1, &texture3d_);
        glBindTexture(GL_TEXTURE_3D, texture3d_);
        glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, 4, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }

    // ---- records ----
    ffgl::ViewportRecord viewport() {
        ffgl::ViewportRecord v{};
        // Half of the time the origin is 0; otherwise it may be large enough that adding the width
        // wraps around in 32 bits.
        v.x = d_.ConsumeBool() ? 0 : d_.ConsumeIntegral<uint32_t>();
        v.y = d_.ConsumeBool() ? 0 : d_.ConsumeIntegral<uint32_t>();
        v.width = edge();
        v.height = edge();
        return v;
    }

    // A texture record: mostly the truth about one of the host's textures,
    // sometimes a lie about its sizes or its name.
    ffgl::TextureRecord textureRecord(const HostTexture*& honest) {
        const HostTexture& t = textures_[d_.ConsumeIntegralInRange<size_t>(0, textures_.size() - 1)];
        ffgl::TextureRecord r{static_cast<uint32_t>(t.width), static_cast<uint32_t>(t.height),
                              static_cast<uint32_t>(t.hardwareWidth), static_cast<uint32_t>(t.hardwareHeight), t.name};
        // The out parameter is the licence for the pixel comparison: it is set when the record
        // tells the truth about a texture that still exists. The pointer leads into textures_, so
        // no texture may be added while the caller holds it.
        honest = t.deleted ? nullptr : &t;
        switch (d_.ConsumeIntegralInRange<int>(0, 15)) {
        case 0: r.handle = 0; break;
        case 1: r.handle = d_.ConsumeIntegral<uint32_t>(); break;
        // This may be the very texture the frame is drawn into, which makes the plugin's input and
        // the host's target the same image.
        case 2: r.handle = framebuffers_[d_.ConsumeIntegralInRange<size_t>(0, framebuffers_.size() - 1)].texture; break;
        case 3:
            ensureTexture3d();
            r.handle = texture3d_;
            break;
        case 4:
            r.width = edge();
            r.height = edge();
            break;
        case 5:
            r.hardwareWidth = edge();
            r.hardwareHeight = edge();
            break;
        // Claims a picture one pixel wider than its texture. A texture 64 wide is reported as
        // holding a picture 65 wide.
        case 6: r.width = r.hardwareWidth + 1; break;
        case 7: r.hardwareHeight = 0; break;
        default: return r;
        }
        // Reached after each kind of lie, while the truthful default returns earlier. A random
        // value that happens to match the truth is still treated as a lie, which costs a check but
        // cannot cause a false alarm.
        honest = nullptr;
        return r;
    }

    // ---- actions ----
    void act() {
        switch (d_.ConsumeIntegralInRange<int>(0, 16)) {
        case 0: {
            const int hw = d_.ConsumeIntegralInRange<int>(1, kMaxEdge);
            const int hh = d_.ConsumeIntegralInRange<int>(1, kMaxEdge);
            const int w = d_.ConsumeBool() ? hw : d_.ConsumeIntegralInRange<int>(1, hw);
            const int h = d_.ConsumeBool() ? hh : d_.ConsumeIntegralInRange<int>(1, hh);
            const int format = d_.ConsumeIntegralInRange<int>(0, 7);  // 0..4, mostly RGBA8
            addTexture(w, h, hw, hh, format > 4 ? 0 : format, d_.ConsumeIntegral<uint32_t>());
            break;
        }
        case 1: {  // the host deletes a texture; its name stays in the pool
            HostTexture& t = textures_[d_.ConsumeIntegralInRange<size_t>(0, textures_.size() - 1)];
            if (!t.deleted) glDeleteTextures(1, &t.name);
            t.deleted = true;
            break;
        }
        case 2: {
            const int w = d_.ConsumeIntegralInRange<int>(1, kMaxEdge);
            const int h = d_.ConsumeIntegralInRange<int>(1, kMaxEdge);
            addFramebuffer(w, h);
            break;
        }
        case 3: dirtyState(); break;
        case 4: {
            static constexpr ffgl::LogCallback kCallbacks[] = {countLine, nullptr, reenteringLine};
            SetLogCallback(kCallbacks[d_.ConsumeIntegralInRange<int>(0, 2)]);
            break;
        }
        case 5:
        case 6: createInstance(); break;
        case 7:
        case 8:
        case 9: drawFrame(); break;
        case 10: setParameter(); break;
        case 11: resize(); break;
        case 12: destroyInstance(); break;
        case 16: armFault(); break;
        default: anyCall(); break;
        }
    }

    // The next operations of one kind fail inside the plugin; the script goes
    // on calling it as a host would. Spent or not, the fault is cancelled when
    // the input ends.
    void armFault() {
        const int kind = d_.ConsumeIntegralInRange<int>(0, static_cast<int>(std::size(kInputFaults)));
        if (kind == static_cast<int>(std::size(kInputFaults))) {
            const char* pass = kPasses[d_.ConsumeIntegralInRange<size_t>(0, std::size(kPasses) - 1)];
            const auto step = static_cast<ProgramStep>(d_.ConsumeIntegralInRange<int>(0, 2));
            const size_t logLength = d_.ConsumeBool() ? 0 : d_.ConsumeIntegralInRange<size_t>(0, kMaxInfoLog);
            if (tracing())
                std::fprintf(stderr, "fault: %s of '%s', log %zu\n", kProgramStepNames[int(step)], pass, logLength);
            fuzztarget::armProgramFault(pass, step, logLength);
            return;
        }
        const FaultKind& f = kInputFaults[kind];
        const int times =
            d_.ConsumeIntegralInRange<int>(1, f.fault == Fault::kFenceUnsignalled ? kMaxFencePolls : kMaxFaultTimes);
        if (tracing()) std::fprintf(stderr, "fault: %s x%d\n", f.name, times);
        fuzztarget::armFault(f.fault, times);
    }

    void createInstance() {
        ffgl::ViewportRecord v = viewport();
        if (d_.ConsumeBool()) {  // the common case: a sensible size
            // Replaces the width and height drawn by viewport() but keeps its origin, so an
            // instance of sensible size can still sit at an odd position.
            v.width = d_.ConsumeIntegralInRange<uint32_t>(1, kMaxEdge);
            v.height = d_.ConsumeIntegralInRange<uint32_t>(1, kMaxEdge);
        }
        recordCall(ffgl::kInstantiateGL, ffgl::fromPointer(&v), nullptr);
    }

    void destroyInstance() { recordCall(ffgl::kDeinstantiateGL, ffgl::fromU32(0), handle()); }

    void setParameter() {
        ffgl::SetParamRecord r{};
        // Three times in four the index is certainly valid. In the remaining quarter, index()
        // strays in 3 of its 8 choices, so about 3 in 32 calls use an unlikely index.
        r.index = d_.ConsumeIntegralInRange<int>(0, 3) == 0 ? index()
                                                            : d_.ConsumeIntegralInRange<uint32_t>(0, kParamCount - 1);
        r.value = ffgl::fromFloat(number());
        recordCall(ffgl::kSetParameter, ffgl::fromPointer(&r), handle());
    }

    void resize() {
        ffgl::ViewportRecord v = viewport();
        recordCall(ffgl::kResize, ffgl::fromPointer(&v), handle());
    }

    void drawFrame() {
        const HostTexture* honest = nullptr;
        const HostTexture* ignored = nullptr;
        ffgl::TextureRecord texture = textureRecord(honest);
        ffgl::TextureRecord second = textureRecord(ignored);  // a second input the plugin must ignore
        // The array has four slots because inputCount can claim up to 4. A plugin that reads as
        // many entries as it is told stays inside the array and finds null in the last two.
        std::array<ffgl::TextureRecord*, 4> inputs{&texture, &second, nullptr, nullptr};
        ffgl::FrameRecord frame{};
        frame.inputCount = d_.ConsumeIntegralInRange<int>(0, 7) == 0 ? d_.ConsumeIntegralInRange<uint32_t>(0, 4) : 1;
        frame.inputs = inputs.data();
        switch (d_.ConsumeIntegralInRange<int>(0, 15)) {
        case 0: frame.inputs = nullptr; break;
        case 1: inputs[0] = nullptr; break;
        default: break;
        }
        // Target is the harness's claim that a real framebuffer was named. It is cleared below for
        // bogus names, which turns off the checks that would read that framebuffer.
        const HostFramebuffer* target = &framebuffers_[d_.ConsumeIntegralInRange<size_t>(0, framebuffers_.size() - 1)];
        frame.hostFramebuffer = target->framebuffer;
        switch (d_.ConsumeIntegralInRange<int>(0, 31)) {
        case 0:
            frame.hostFramebuffer = 0;
            target = nullptr;
            break;  // the context has no default framebuffer
        case 1:     // deliberately a name that is no framebuffer
            frame.hostFramebuffer = d_.ConsumeIntegralInRange<uint32_t>(1000, 2000);
            target = nullptr;
            break;
        default: break;
        }
        void* h = handle();
        const ffgl::FrameRecord* record = d_.ConsumeIntegralInRange<int>(0, 31) == 0 ? nullptr : &frame;
        // Has to be read before the call, since a drawn frame resets the scissor test and colour
        // mask and would hide what the host had left on.
        const bool maskedHost = hostMasksDrawing();
        const bool drawn = recordCall(ffgl::kProcessOpenGL, ffgl::fromPointer(record), h).u32 == ffgl::kSuccess;
        if (!drawn) return;
        ++framesDrawn;
        // Must come before checkPassThrough(), which depends on the pack buffer being unbound and
        // the pack alignment being 4, and this call has just proved both.
        if (target) checkStateAfterFrame(target->framebuffer);
        // The address comparisons rule out frames whose array or first entry was withheld above. A
        // frame drawn under the host's mask is compared too, unless the strict check is switched
        // off.
        if (target && honest && frame.inputs == inputs.data() && inputs[0] == &texture &&
            (!maskedHost || strictState()))
            checkPassThrough(h, *honest, *target);
    }

    // Any code, with the record it expects, a zeroed record, a bare number or
    // nothing at all.
    void anyCall() {
        uint32_t code;
        switch (d_.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: code = d_.ConsumeIntegral<uint32_t>(); break;
        // Small numbers are favoured in 7 of 8 choices, since a random 32-bit code would almost
        // never hit one the plugin knows.
        default: code = d_.ConsumeIntegralInRange<uint32_t>(0, 60); break;
        }
        void* h = handle();
        const int shape = d_.ConsumeIntegralInRange<int>(0, 7);
        if (shape == 0) {
            recordCall(code, ffgl::fromPointer(nullptr), h);
            return;
        }
        if (shape == 1) {  // a record of the wrong kind: zeroed, so no pointer in it leads anywhere
            // Cleared before each use, because a plugin call may have written results into it the
            // time before.
            zeros_.fill(0);
            recordCall(code, ffgl::fromPointer(zeros_.data()), h);
            return;
        }
        // The records are declared before the switch so that they outlive the single recordCall()
        // at the end, to which most cases pass a pointer to one of them.
        ffgl::ViewportRecord vp{};
        ffgl::SetParamRecord sp{};
        ffgl::ElementRecord el{};
        ffgl::SetElementRecord se{};
        ffgl::BeatRecord beat{};
        ffgl::RangeRecord range{};
        ffgl::ThumbnailRecord thumb{};
        ffgl::ParamEventsRecord events{};
        ffgl::StringRecord text{};
        std::array<ffgl::ParamEventRecord, 4> eventBuffer{};
        double seconds = 0;
        const char hostName[] = "fuzz host 1.0";
        std::unique_ptr<char[]> textBuffer;
        std::array<uint8_t, 64> thumbPixels{};
        ffgl::Value input = ffgl::fromU32(0);
        switch (code) {
        case ffgl::kGetParameterName:
        case ffgl::kGetParameterDefault:
        case ffgl::kGetParameterDisplay:
        case ffgl::kGetParameter:
        case ffgl::kGetParameterType:
        case ffgl::kGetInputStatus:
        case ffgl::kGetNumElements:
        case ffgl::kGetParameterUsage:
        case ffgl::kGetTextListCount:
        case ffgl::kGetTextListEntry:
        case ffgl::kGetParameterVisibility:
        case ffgl::kGetIntListCount:
        case ffgl::kGetIntListEntry: input = ffgl::fromU32(index()); break;
        case ffgl::kGetPluginCaps:
        case ffgl::kEnablePluginCap:
        case ffgl::kSetSampleRate:
            input = ffgl::fromU32(d_.ConsumeBool() ? d_.ConsumeIntegralInRange<uint32_t>(0, 20)
                                                   : d_.ConsumeIntegral<uint32_t>());
            break;
        case ffgl::kSetParameter:
            sp.index = index();
            sp.value = ffgl::fromFloat(number());
            input = ffgl::fromPointer(&sp);
            break;
        case ffgl::kInstantiateGL:
        case ffgl::kResize:
            vp = viewport();
            input = ffgl::fromPointer(&vp);
            break;
        // drawFrame() chooses its own handle and record and makes its own call, so the handle
        // drawn above is dropped and nothing more may be sent here.
        case ffgl::kProcessOpenGL: drawFrame(); return;
        case ffgl::kSetTime:
            // The bit pattern can be NaN or infinite, while ConsumeFloatingPoint gives a finite
            // number, so both odd and ordinary times occur.
            seconds = d_.ConsumeBool() ? std::bit_cast<double>(d_.ConsumeIntegral<uint64_t>())
                                       : d_.ConsumeFloatingPoint<double>();
            input = ffgl::fromPointer(&seconds);
            break;
        case ffgl::kGetElementName:
        case ffgl::kGetElementDefault:
            el.index = index();
            el.element = d_.ConsumeBool() ? d_.ConsumeIntegralInRange<uint32_t>(0, 5) : d_.ConsumeIntegral<uint32_t>();
            input = ffgl::fromPointer(&el);
            break;
        case ffgl::kSetElementValue:
            se.index = index();
            se.element = d_.ConsumeBool() ? d_.ConsumeIntegralInRange<uint32_t>(0, 5) : d_.ConsumeIntegral<uint32_t>();
            se.value = ffgl::fromFloat(number());
            input = ffgl::fromPointer(&se);
            break;
        case ffgl::kSetBeatInfo:
            // A value of 0.6 gives 120 beats per minute. The largest float overflows to infinity,
            // which is wanted here as one more odd input.
            beat.bpm = number() * 200.f;
            beat.barPhase = number();
            input = ffgl::fromPointer(&beat);
            break;
        case ffgl::kSetHostInfo: input = ffgl::fromPointer(hostName); break;
        case ffgl::kGetRange:
            range.index = index();
            range.minimum = range.maximum = std::numeric_limits<float>::quiet_NaN();
            input = ffgl::fromPointer(&range);
            break;
        case ffgl::kGetThumbnail:
            thumb.width = 4;
            thumb.height = 4;
            // A picture of 4 by 4 pixels at four bytes each needs 64 bytes, exactly the size of
            // thumbPixels. The two must change together.
            thumb.pixels = d_.ConsumeBool() ? thumbPixels.data() : nullptr;
            input = ffgl::fromPointer(&thumb);
            break;
        case ffgl::kGetParameterEvents:
            events.events = d_.ConsumeBool() ? eventBuffer.data() : nullptr;
            // The count never exceeds the four entries of the buffer, and it is 0 when there is no
            // buffer, so the record never promises memory that does not exist.
            events.count = events.events ? d_.ConsumeIntegralInRange<uint32_t>(0, eventBuffer.size()) : 0;
            input = ffgl::fromPointer(&events);
            break;
        case ffgl::kGetParameterGroup:
        case ffgl::kGetParameterDisplayName: {
            text.index = index();
            // Exactly as large as the host says, so that a byte too many shows.
            text.bufferSize = d_.ConsumeIntegralInRange<uint32_t>(0, 24);
            // One time in eight the buffer stays null although a size is given. Otherwise a size
            // of 5 gets a heap block of 5 bytes, so that AddressSanitizer can catch a sixth byte.
            if (text.bufferSize > 0 && d_.ConsumeIntegralInRange<int>(0, 7) != 0)
                textBuffer = std::make_unique<char[]>(text.bufferSize);
            text.buffer = textBuffer.get();
            input = ffgl::fromPointer(&text);
            break;
        }
        default: input = ffgl::fromU32(d_.ConsumeIntegralInRange<uint32_t>(0, 20)); break;
        }
        recordCall(code, input, h);
    }

    // ---- dirty state ----
    // Alignment, row length, skipped rows, skipped pixels, byte swapping.
    static constexpr std::array<GLenum, 5> kUnpackStore = {
        GL_UNPACK_ALIGNMENT, GL_UNPACK_ROW_LENGTH, GL_UNPACK_SKIP_ROWS, GL_UNPACK_SKIP_PIXELS, GL_UNPACK_SWAP_BYTES};
    static constexpr std::array<GLenum, 5> kPackStore = {GL_PACK_ALIGNMENT, GL_PACK_ROW_LENGTH, GL_PACK_SKIP_ROWS,
                                                         GL_PACK_SKIP_PIXELS, GL_PACK_SWAP_BYTES};

    // Relies on the order of the two arrays above: the first entry is the alignment, which GL
    // accepts just as 1, 2, 4 or 8, and the last is a yes-or-no setting.
    void dirtyPixelStore(const std::array<GLenum, 5>& names) {
        static constexpr GLint kAlign[] = {1, 2, 4, 8};
        glPixelStorei(names[0], kAlign[d_.ConsumeIntegralInRange<int>(0, 3)]);
        glPixelStorei(names[1], d_.ConsumeIntegralInRange<int>(0, 1000));
        glPixelStorei(names[2], d_.ConsumeIntegralInRange<int>(0, 300));
        glPixelStorei(names[3], d_.ConsumeIntegralInRange<int>(0, 300));
        glPixelStorei(names[4], d_.ConsumeBool());
    }

    void dirtyState() {
        const int n = d_.ConsumeIntegralInRange<int>(1, 4);
        for (int i = 0; i < n; ++i) {
            switch (d_.ConsumeIntegralInRange<int>(0, 11)) {
            case 0: {
                const HostFramebuffer& f =
                    framebuffers_[d_.ConsumeIntegralInRange<size_t>(0, framebuffers_.size() - 1)];
                static constexpr GLenum kTargets[] = {GL_FRAMEBUFFER, GL_DRAW_FRAMEBUFFER, GL_READ_FRAMEBUFFER};
                // Binding for drawing or reading alone leaves the two bindings different, a state
                // that code saving just one of them would not restore.
                if (!f.deleted) glBindFramebuffer(kTargets[d_.ConsumeIntegralInRange<int>(0, 2)], f.framebuffer);
                break;
            }
            case 1: {
                const int units = d_.ConsumeIntegralInRange<int>(1, 16);
                for (int u = 0; u < units; ++u) {
                    glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + u));
                    const HostTexture& t = textures_[d_.ConsumeIntegralInRange<size_t>(0, textures_.size() - 1)];
                    if (!t.deleted) glBindTexture(GL_TEXTURE_2D, t.name);
                    if (d_.ConsumeBool()) {
                        ensureTexture3d();
                        glBindTexture(GL_TEXTURE_3D, texture3d_);
                    }
                }
                // The unit left active is chosen separately from the units that were filled, so
                // the plugin may start on any of the sixteen.
                glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + d_.ConsumeIntegralInRange<int>(0, 15)));
                break;
            }
            case 2:
                glUseProgram(kit.program);
                // glUniform4f acts on the program in use, so it must follow glUseProgram.
                glUniform4f(glGetUniformLocation(kit.program, "uTint"), 1.f, 0.f, 1.f, 1.f);
                break;
            case 3:
                glBindVertexArray(kit.vertexArray);
                glBindBuffer(GL_ARRAY_BUFFER, kit.arrayBuffer);
                break;
            case 4: dirtyPixelStore(kUnpackStore); break;
            case 5: dirtyPixelStore(kPackStore); break;
            case 6:
                glEnable(GL_BLEND);
                glBlendEquation(d_.ConsumeBool() ? GL_MIN : GL_FUNC_REVERSE_SUBTRACT);
                // Multiplies the source by zero, so with blending left on and the reverse-subtract
                // equation, nothing the plugin draws would show.
                glBlendFunc(GL_ZERO, GL_ONE_MINUS_SRC_COLOR);
                break;
            case 7: {
                const int x = d_.ConsumeIntegralInRange<int>(0, 8);
                const int y = d_.ConsumeIntegralInRange<int>(0, 8);
                const int w = d_.ConsumeIntegralInRange<int>(0, 16);
                const int h = d_.ConsumeIntegralInRange<int>(0, 16);
                glEnable(GL_SCISSOR_TEST);
                // The box covers at most the first 24 by 24 pixels and may be empty, so a frame
                // drawn with the test left on would lose most of a larger target.
                glScissor(x, y, w, h);
                break;
            }
            case 8: {
                const bool r = d_.ConsumeBool(), g = d_.ConsumeBool(), b = d_.ConsumeBool(), a = d_.ConsumeBool();
                glColorMask(r, g, b, a);
                break;
            }
            case 9: glBindBuffer(GL_PIXEL_PACK_BUFFER, kit.packBuffer); break;
            case 10: glBindBuffer(GL_PIXEL_UNPACK_BUFFER, kit.unpackBuffer); break;
            default: {
                const int w = d_.ConsumeIntegralInRange<int>(0, 8);
                const int h = d_.ConsumeIntegralInRange<int>(0, 8);
                glViewport(0, 0, w, h);
                break;
            }
            }
        }
    }

    // ---- calls and bookkeeping ----
    ffgl::Value recordCall(uint32_t code, ffgl::Value input, void* h) {
        ++calls_;
        const ffgl::Value r = call(code, input, h);
        if (code == ffgl::kInstantiateGL && r.u32 != ffgl::kFailure && r.pointer) {
            if (live_.size() < kMaxInstances) {
                live_.push_back(r.pointer);
                rememberViewport(r.pointer, *static_cast<const ffgl::ViewportRecord*>(input.pointer));
            } else {  // the host keeps no more than a few: give this one straight back
                // Uses call() directly because the instance was never entered in live_;
                // recordCall() would take its destruction for that of an unknown instance and
                // fail.
                call(ffgl::kDeinstantiateGL, ffgl::fromU32(0), r.pointer);
                stale_.push_back(r.pointer);
            }
        }
        if (code == ffgl::kDeinstantiateGL && r.u32 == ffgl::kSuccess) {
            const auto it = std::find(live_.begin(), live_.end(), h);
            // The search looks in live_ alone. A stale address may have been reused by the
            // allocator for a new instance, and destroying that one through the old pointer is
            // then legitimate.
            if (it == live_.end()) fail("code 19 destroyed an instance the host never had");
            live_.erase(it);
            // The address is kept so that later calls can arrive with a handle whose instance is
            // gone.
            stale_.push_back(h);
            // Without this, a new instance at the same address could be judged by the old one's
            // viewport.
            forgetViewport(h);
        }
        if (code == ffgl::kResize && r.u32 == ffgl::kSuccess && input.pointer)
            rememberViewport(h, *static_cast<const ffgl::ViewportRecord*>(input.pointer));
        return r;
    }

    // What the plugin promises to hand back after a drawn frame.
    static void checkStateAfterFrame(GLuint hostFramebuffer) {
        // Queries the driver and not a copy of the state, so it must run straight after the call,
        // before the harness touches GL. It changes nothing itself.
        GLint v = 0;
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &v);
        if (static_cast<GLuint>(v) != hostFramebuffer) fail("host framebuffer not bound after a frame");
        glGetIntegerv(GL_CURRENT_PROGRAM, &v);
        if (v != 0) fail("a program left in use after a frame");
        glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &v);
        if (v != 0) fail("a vertex array left bound after a frame");
        for (GLenum b : {GL_ARRAY_BUFFER_BINDING, GL_PIXEL_PACK_BUFFER_BINDING, GL_PIXEL_UNPACK_BUFFER_BINDING}) {
            glGetIntegerv(b, &v);
            if (v != 0) fail("a buffer left bound after a frame");
        }
        glGetIntegerv(GL_ACTIVE_TEXTURE, &v);
        if (v != GL_TEXTURE0) fail("texture unit 0 not active after a frame");
        if (glIsEnabled(GL_BLEND) || glIsEnabled(GL_SCISSOR_TEST)) fail("blend or scissor left on after a frame");
        GLboolean mask[4] = {};
        glGetBooleanv(GL_COLOR_WRITEMASK, mask);
        if (!mask[0] || !mask[1] || !mask[2] || !mask[3]) fail("colour mask left partial after a frame");
        glGetIntegerv(GL_PACK_ALIGNMENT, &v);
        if (v != 4) fail("pack alignment not 4 after a frame");
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &v);
        if (v != 4) fail("unpack alignment not 4 after a frame");
    }

    // Mix at 0 copies the input unchanged: an honest, complete RGBA8 picture
    // that fills its texture and a viewport of the target's size must come
    // out as it went in.
    void checkPassThrough(void* h, const HostTexture& t, const HostFramebuffer& f) {
        // Sizes have to agree exactly, as any scaling would blend neighbouring pixels and make a
        // comparison byte by byte meaningless.
        if (!t.rgba8 || !t.complete || t.width != t.hardwareWidth || t.height != t.hardwareHeight ||
            t.width != f.width || t.height != f.height)
            return;
        const float mix = call(ffgl::kGetParameter, ffgl::fromU32(kMixIndex), h).f32;
        // Written as a negated comparison so that NaN also leaves the function. At the limit, a
        // linear blend moves a channel by at most 0.002 times 255, about 0.5 steps, which stays
        // within kMaxPixelError.
        if (!(mix <= 0.002f)) return;
        if (viewportOf(h) != std::make_pair(f.width, f.height)) return;
        std::vector<uint8_t> out(size_t(f.width) * size_t(f.height) * 4);
        GLint previousRead = 0;
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previousRead);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, f.framebuffer);
        // The plugin is held to the pack alignment but not to these settings, so leftovers from
        // dirtyPixelStore() could shift or swap the data read back. Alignment 4 adds no padding,
        // since a row of RGBA8 pixels is a multiple of four bytes.
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        glPixelStorei(GL_PACK_SKIP_ROWS, 0);
        glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
        glPixelStorei(GL_PACK_SWAP_BYTES, 0);
        // Rows arrive bottom first, the same order in which addTexture() uploaded them, so index i
        // means the same pixel and channel in both arrays.
        glReadPixels(0, 0, f.width, f.height, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(previousRead));
        for (size_t i = 0; i < out.size(); ++i)
            if (std::abs(int(out[i]) - int(t.pixels[i])) > kMaxPixelError) {
                // With a width of 64, byte 261 lies in pixel 65, which is column 1 of row 1,
                // channel 1.
                std::fprintf(stderr, "pass-through differs at pixel (%zu, %zu) channel %zu: %d, input %d\n",
                             (i / 4) % size_t(f.width), (i / 4) / size_t(f.width), i % 4, out[i], t.pixels[i]);
                fail("a pass-through frame does not reproduce its input");
            }
    }

    // The viewport the harness last gave this instance (creation or code 23).
    std::pair<int, int> viewportOf(void* h) const {
        for (const auto& [instance, v] : viewports_)
            if (instance == h) return {static_cast<int>(v.width), static_cast<int>(v.height)};
        // Matches no framebuffer, since their sizes start at 1, so an instance with no recorded
        // viewport is left out of the pixel check.
        return {-1, -1};
    }

    void rememberViewport(void* h, const ffgl::ViewportRecord& v) {
        // Replaces an existing entry, so each handle appears once and viewportOf() finds the
        // latest size.
        for (auto& [instance, stored] : viewports_)
            if (instance == h) {
                stored = v;
                return;
            }
        viewports_.emplace_back(h, v);
    }

    void forgetViewport(void* h) {
        viewports_.erase(
            std::remove_if(viewports_.begin(), viewports_.end(), [h](const auto& entry) { return entry.first == h; }),
            viewports_.end());
    }

    // Scissor test or a partial colour mask left on by the host. The plugin
    // sets them before drawing, so a pass-through frame must still come out
    // whole; PLUGMAIN_FUZZ_STRICT_STATE=0 leaves that check out.
    static bool hostMasksDrawing() {
        GLboolean mask[4] = {};
        glGetBooleanv(GL_COLOR_WRITEMASK, mask);
        return glIsEnabled(GL_SCISSOR_TEST) || !mask[0] || !mask[1] || !mask[2] || !mask[3];
    }

    static bool strictState() {
        // On unless the variable is exactly "0", the opposite default to tracing(). The value is
        // read once and then kept.
        static const bool strict = [] {
            const char* v = std::getenv("PLUGMAIN_FUZZ_STRICT_STATE");
            return !v || std::strcmp(v, "0") != 0;
        }();
        return strict;
    }

    void finish() {
        for (void* h : live_) call(ffgl::kDeinstantiateGL, ffgl::fromU32(0), h);
        live_.clear();
        call(ffgl::kDeinitialise, ffgl::fromU32(0), nullptr);
        fuzztarget::disarmFaults();
        checkNothingLeft();
        SetLogCallback(countLine);
        resetHostState();
        for (HostTexture& t : textures_)
            if (!t.deleted) glDeleteTextures(1, &t.name);
        for (HostFramebuffer& f : framebuffers_) {
            glDeleteFramebuffers(1, &f.framebuffer);
            glDeleteTextures(1, &f.texture);
        }
        if (texture3d_) glDeleteTextures(1, &texture3d_);
        textures_.clear();
        framebuffers_.clear();
        texture3d_ = 0;
    }

    FuzzedDataProvider d_;
    int calls_ = 0;
    std::vector<HostTexture> textures_;
    std::vector<HostFramebuffer> framebuffers_;
    // Zero means not made yet, which ensureTexture3d() and finish() both test.
    GLuint texture3d_ = 0;
    // Handles the host owns at the moment, at most kMaxInstances of them. What is still here at
    // the end is destroyed by finish().
    std::vector<void*> live_;
    // Addresses of destroyed instances. An address can also be in live_ again if the allocator has
    // reused it.
    std::vector<void*> stale_;
    std::vector<std::pair<void*, ffgl::ViewportRecord>> viewports_;
    std::array<uint8_t, 64> zeros_{};
};

// One instance that draws "Whole Frame" and "AI Person" frames and is
// destroyed before the first input: the driver's first-use work is done, and
// the teardown oracle has run once.
void warmUpDriver() {
    GLuint texture = 0, target = 0, framebuffer = 0;
    const std::vector<uint8_t> grey(64 * 64 * 4, 128);
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, grey.data());
    glGenTextures(1, &target);
    glBindTexture(GL_TEXTURE_2D, target);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);

    std::array<long, static_cast<size_t>(fx::GlKind::Count)> madeBefore{};
    for (size_t k = 0; k < madeBefore.size(); ++k)
        madeBefore[k] = fuzztarget::madeGlObjects(static_cast<fx::GlKind>(k));
    const ffgl::ViewportRecord viewport{0, 0, 64, 64};
    const ffgl::Value handle = plugMain(ffgl::kInstantiateGL, ffgl::fromPointer(&viewport), nullptr);
    if (handle.u32 != ffgl::kFailure && handle.pointer) {
        ffgl::TextureRecord input{64, 64, 64, 64, texture};
        ffgl::TextureRecord* inputs[] = {&input};
        const ffgl::FrameRecord frame{1, inputs, framebuffer};
        for (float mode : {3.f, 1.f}) {  // "Whole Frame", "AI Person"
            const ffgl::SetParamRecord person{10, ffgl::fromFloat(mode)};
            plugMain(ffgl::kSetParameter, ffgl::fromPointer(&person), handle.pointer);
            for (int i = 0; i < 3; ++i) plugMain(ffgl::kProcessOpenGL, ffgl::fromPointer(&frame), handle.pointer);
        }
        // The teardown check would pass blind for a kind its counters missed:
        // a drawing "AI Person" instance makes every kind (a fence with its
        // first read-back, shaders only while linking) and runs its thread.
        for (size_t k = 0; k < madeBefore.size(); ++k)
            if (fuzztarget::madeGlObjects(static_cast<fx::GlKind>(k)) == madeBefore[k]) {
                char what[128];
                std::snprintf(what, sizeof what, "the counters saw no %s made by a drawing instance",
                              fx::kGlKindNames[k]);
                fail(what);
            }
        if (testenv::threadsStarted(fuzztarget::workerThreads) < 1)
            fail("the counters see no analysis thread of a drawing instance");
        plugMain(ffgl::kDeinstantiateGL, ffgl::fromU32(0), handle.pointer);
    }
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(1, &texture);
    glDeleteTextures(1, &target);
    resetHostState();
    glFinish();
    checkNothingLeft();
}

// The end of the process, as a host ends: the host's objects deleted, no
// context current, the context destroyed and the display terminated, so that
// the driver's own threads (zink's shader compiles on lavapipe) are done
// before the process tears down the driver's libraries.
void releaseGl() {
    if (!context) return;
    glDeleteVertexArrays(1, &kit.vertexArray);
    glDeleteBuffers(1, &kit.arrayBuffer);
    glDeleteBuffers(1, &kit.packBuffer);
    glDeleteBuffers(1, &kit.unpackBuffer);
    glDeleteProgram(kit.program);
    kit = {};
    delete context;
    context = nullptr;
}

void report() {
    std::fprintf(stderr, "plugmain_fuzz: %llu inputs, %llu plugMain calls, %llu frames drawn, %llu log lines\n",
                 static_cast<unsigned long long>(inputsRun), static_cast<unsigned long long>(plugCalls),
                 static_cast<unsigned long long>(framesDrawn), static_cast<unsigned long long>(logLines));
    // " name count," per item, without the last comma.
    const auto add = [](std::string& list, const char* name, unsigned long long count, bool quoted) {
        list += quoted ? " \"" : " ";
        list += name;
        list += quoted ? "\" " : " ";
        list += std::to_string(count);
        list += ',';
    };
    std::string lines;
    for (size_t t = 0; t < std::size(kLogTexts); ++t)
        if (linesPerText[t]) add(lines, kLogTexts[t], linesPerText[t], true);
    if (!lines.empty()) lines.pop_back();
    std::fprintf(stderr, "plugmain_fuzz: log lines per text:%s\n", lines.empty() ? " none" : lines.c_str());
    if (!fuzztarget::faultsAvailable()) {
        std::fprintf(stderr,
                     "plugmain_fuzz: faults reached: none armed (this build of the plugin has no seams to arm)\n");
        return;
    }
    std::string faults;
    for (const FaultKind& f : kInputFaults)
        add(faults, f.name, static_cast<unsigned long long>(fuzztarget::faultsTaken(f.fault)), false);
    for (int step = 0; step < 3; ++step)
        add(faults, kProgramStepNames[step],
            static_cast<unsigned long long>(fuzztarget::programFaultsTaken(static_cast<ProgramStep>(step))), false);
    faults.pop_back();
    std::fprintf(stderr, "plugmain_fuzz: faults reached:%s\n", faults.c_str());
}

}  // namespace

// Mesa's llvmpipe keeps the only pointers to some of its blocks in memory that
// LLVM's JIT maps for itself, which LeakSanitizer does not scan; blocks that
// the driver or LLVM allocated directly are not leaks of the plugin's. A block
// the plugin allocates has the plugin's own frame on top and stays checked.
// Exported: the sanitizer runtime looks the hook up by its dynamic symbol, and
// the build hides every other symbol.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:swrast_dri.so\nleak:libLLVM\n";
}

// However the fuzzer is started (libFuzzer by hand, fuzz-smoke.sh, fuzz-long.sh):
// the leak checker of this toolchain takes a dynamic TLS block of the driver's
// that lies 16 bytes into a page for an old glibc's and dies scanning it at
// exit; the blocks stay scanned as heap (tests/CMakeLists.txt, the suites'
// sanitizer settings, says more).
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::string error; !fuzztarget::load(error)) {
        std::fprintf(stderr, "plugmain_fuzz: cannot load the plugin: %s\n", error.c_str());
        std::exit(1);
    }
    context = new fxhost::HeadlessGl();
    if (!context->create()) {
        std::fprintf(stderr, "plugmain_fuzz: no GL context: %s\n", context->error().c_str());
        std::exit(1);
    }
    hostThread = std::this_thread::get_id();
    std::thread(watchCalls).detach();
    createKit();
    resetHostState();
    SetLogCallback(countLine);
    warmUpDriver();
    std::atexit(report);
    // Registered after the driver was loaded: runs before its libraries'
    // own exit handlers.
    std::atexit(releaseGl);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ++inputsRun;
    nestedInstanceMade = false;
    Script script(data, size);
    script.run();
    return 0;
}
