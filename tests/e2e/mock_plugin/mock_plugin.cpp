// A small FFGL 2.x plugin for testing the host, not the effect: it copies the
// picture part of its input to the output (nearest-neighbour when the sizes
// match, so a host round trip must be exact) and can be told through the
// environment variable FXHOST_MOCK to misbehave in one way at a time:
//   fail-init     code 34 fails
//   no-info       code 0 answers null
//   fail-create   code 18 fails
//   fail-draw     code 17 fails
//   many-params   code 4 claims millions of parameters
//   null-name     code 5 answers failure for parameter 1
//   events-overflow  code 46 reports one event more than the host's capacity
//                    (and writes it)
//   events-overrun   code 46 writes one event more than the capacity but
//                    reports only the capacity
//   events-pointer   code 46 overwrites the host's event buffer pointer
//   trace-calls   logs "mock: code N" for every per-frame call (17, 20, 38,
//                 45, 46) in the order they arrive
// Its name fills the 16-byte name field with no terminator.
#include "plugin/ffgl_abi.h"

#include <GL/glew.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using ffgl::Value;

ffgl::LogCallback gLog = nullptr;

bool mode(const char* m) {
    const char* v = std::getenv("FXHOST_MOCK");
    return v && std::strcmp(v, m) == 0;
}

void log(const std::string& line) {
    if (gLog) gLog(line.c_str());
}

Value fail() { return ffgl::fromU32(ffgl::kFailure); }
Value ok() { return ffgl::fromU32(ffgl::kSuccess); }

struct Param {
    const char* name;
    uint32_t type;
    float defaultValue;
    const char* group;
};
// Option texts of "Mode"; option 1 ("B") fills the output with opaque blue.
const char* const kModeOptions[] = {"A", "B", "Diamond"};
const Param kParams[] = {
    {"Gain", ffgl::kTypeStandard, 0.5f, "Look"},
    {"Mode", ffgl::kTypeOption, 0.f, "Look"},
    {"Bright = Big", ffgl::kTypeBoolean, 1.f, nullptr},
};
constexpr uint32_t kParamCount = 3;

ffgl::PluginInfoRecord makeInfo() {
    ffgl::PluginInfoRecord r{};
    r.apiMajor = 2;
    r.apiMinor = 1;
    std::memcpy(r.pluginId, "Mk01", 4);
    std::memcpy(r.pluginName, "Mock Passthrough", 16);  // exactly 16: no terminator
    r.pluginType = ffgl::kPluginTypeEffect;
    return r;
}

// Directly behind the name field so that a host reading past it would pick up "TRAILING".
struct InfoBlock {
    ffgl::PluginInfoRecord info = makeInfo();
    char trailing[16] = "TRAILING";
} gInfo;

ffgl::ExtendedInfoRecord gExtended{3, 7, "Copies its input.", "Test fixture of fxhost.", 0, nullptr};

struct Instance {
    ffgl::ViewportRecord viewport{};
    float values[kParamCount] = {};
    char display[64] = {};
    GLuint readFramebuffer = 0;
};

bool gGlewReady = false;

Value draw(Instance* inst, const ffgl::FrameRecord* frame) {
    if (!frame || frame->inputCount < 1 || !frame->inputs || !frame->inputs[0]) return fail();
    const ffgl::TextureRecord& tex = *frame->inputs[0];
    if (!tex.handle || mode("fail-draw")) return fail();
    const auto vw = static_cast<GLint>(inst->viewport.width), vh = static_cast<GLint>(inst->viewport.height);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, frame->hostFramebuffer);
    if (inst->values[1] > 0.5f && inst->values[1] < 1.5f) {
        glViewport(0, 0, vw, vh);
        glClearColor(0.f, 0.f, 1.f, 1.f);
        glClear(GL_COLOR_BUFFER_BIT);
    } else {
        if (!inst->readFramebuffer) glGenFramebuffers(1, &inst->readFramebuffer);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, inst->readFramebuffer);
        glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex.handle, 0);
        const auto w = static_cast<GLint>(tex.width), h = static_cast<GLint>(tex.height);
        glBlitFramebuffer(0, 0, w, h, 0, 0, vw, vh, GL_COLOR_BUFFER_BIT, (w == vw && h == vh) ? GL_NEAREST : GL_LINEAR);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, frame->hostFramebuffer);
    return ok();
}

Value answerEvents(Instance* inst, ffgl::ParamEventsRecord* record) {
    if (!inst || !record) return fail();
    if (mode("events-pointer")) {
        record->events = nullptr;
        record->count = 0;
    } else if ((mode("events-overflow") || mode("events-overrun")) && record->events) {
        const uint32_t written = record->count + 1;
        for (uint32_t i = 0; i < written; ++i) record->events[i] = ffgl::ParamEventRecord{0, ffgl::kEventValue};
        record->count = mode("events-overflow") ? written : written - 1;
    } else {
        record->count = 0;  // nothing ever changes on its own
    }
    return ok();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void SetLogCallback(ffgl::LogCallback cb) { gLog = cb; }

extern "C" __attribute__((visibility("default"))) Value plugMain(uint32_t code, Value input, void* handle) {
    auto* inst = static_cast<Instance*>(handle);
    if (mode("trace-calls")) {
        for (uint32_t traced : {ffgl::kProcessOpenGL, ffgl::kSetTime, ffgl::kSetBeatInfo, ffgl::kGetParameterVisibility,
                                ffgl::kGetParameterEvents})
            if (code == traced) log("mock: code " + std::to_string(code));
    }
    switch (code) {
        case ffgl::kInitialiseV2: return mode("fail-init") ? fail() : ok();
        case ffgl::kDeinitialise: return ok();
        case ffgl::kGetInfo: return mode("no-info") ? Value{} : ffgl::fromPointer(&gInfo.info);
        case ffgl::kGetExtendedInfo: return ffgl::fromPointer(&gExtended);
        case ffgl::kGetPluginCaps:
            return ffgl::fromU32(input.u32 == ffgl::kCapSetTime || input.u32 == ffgl::kCapMinInputFrames ||
                                         input.u32 == ffgl::kCapMaxInputFrames
                                     ? 1u
                                     : 0u);
        case ffgl::kGetNumParameters: return ffgl::fromU32(mode("many-params") ? 5000000u : kParamCount);
        case ffgl::kGetParameterName:
            if (input.u32 >= kParamCount || (mode("null-name") && input.u32 == 1)) return fail();
            return ffgl::fromPointer(kParams[input.u32].name);
        case ffgl::kGetParameterType:
            return input.u32 < kParamCount ? ffgl::fromU32(kParams[input.u32].type) : fail();
        case ffgl::kGetParameterDefault:
            return input.u32 < kParamCount ? ffgl::fromFloat(kParams[input.u32].defaultValue) : fail();
        case ffgl::kGetNumElements: return ffgl::fromU32(input.u32 == 1 ? 3u : 0u);
        case ffgl::kGetElementName:
        case ffgl::kGetElementDefault: {
            const auto* el = static_cast<const ffgl::ElementRecord*>(input.pointer);
            if (!el || el->index != 1 || el->element >= 3) return code == ffgl::kGetElementName ? Value{} : fail();
            return code == ffgl::kGetElementName ? ffgl::fromPointer(kModeOptions[el->element])
                                                 : ffgl::fromFloat(static_cast<float>(el->element));
        }
        case ffgl::kGetRange: {
            auto* r = static_cast<ffgl::RangeRecord*>(input.pointer);
            if (!r || r->index >= kParamCount) return fail();
            r->minimum = 0.f;
            r->maximum = r->index == 1 ? 2.f : 1.f;
            return ok();
        }
        case ffgl::kGetParameterGroup: {
            auto* s = static_cast<ffgl::StringRecord*>(input.pointer);
            if (!s || s->index >= kParamCount || !s->buffer) return fail();
            const char* g = kParams[s->index].group ? kParams[s->index].group : "";
            std::memcpy(s->buffer, g, std::min<size_t>(std::strlen(g), s->bufferSize));
            return ok();
        }
        case ffgl::kInstantiateGL: {
            const auto* vp = static_cast<const ffgl::ViewportRecord*>(input.pointer);
            if (!vp || mode("fail-create")) {
                log("mock: refusing to create an instance");
                return fail();
            }
            if (!gGlewReady) {
                glewExperimental = GL_TRUE;
                glewInit();  // under EGL it reports a missing GLX display after loading everything
                gGlewReady = glBlitFramebuffer != nullptr;
                if (!gGlewReady) return fail();
            }
            auto* created = new Instance;
            created->viewport = *vp;
            for (uint32_t i = 0; i < kParamCount; ++i) created->values[i] = kParams[i].defaultValue;
            log("mock: instance " + std::to_string(vp->width) + "x" + std::to_string(vp->height));
            return ffgl::fromPointer(created);
        }
        case ffgl::kDeinstantiateGL:
            if (!inst) return fail();
            if (inst->readFramebuffer) glDeleteFramebuffers(1, &inst->readFramebuffer);
            delete inst;
            return ok();
        case ffgl::kConnect:
        case ffgl::kDisconnect:
        case ffgl::kSetTime:
        case ffgl::kSetBeatInfo: return inst ? ok() : fail();
        case ffgl::kResize: {
            const auto* vp = static_cast<const ffgl::ViewportRecord*>(input.pointer);
            if (!inst || !vp) return fail();
            inst->viewport = *vp;
            return ok();
        }
        case ffgl::kSetParameter: {
            const auto* rec = static_cast<const ffgl::SetParamRecord*>(input.pointer);
            if (!inst || !rec || rec->index >= kParamCount) return fail();
            inst->values[rec->index] = rec->value.f32;
            return ok();
        }
        case ffgl::kGetParameter:
            if (!inst || input.u32 >= kParamCount) return fail();
            return ffgl::fromFloat(inst->values[input.u32]);
        case ffgl::kGetParameterDisplay:
            if (!inst || input.u32 >= kParamCount) return fail();
            std::snprintf(inst->display, sizeof inst->display, "%.0f %%", 100.0 * inst->values[input.u32]);
            return ffgl::fromPointer(inst->display);
        case ffgl::kProcessOpenGL:
            if (!inst) return fail();
            return draw(inst, static_cast<const ffgl::FrameRecord*>(input.pointer));
        case ffgl::kGetParameterEvents: return answerEvents(inst, static_cast<ffgl::ParamEventsRecord*>(input.pointer));
        case ffgl::kGetParameterVisibility: return input.u32 < kParamCount ? ffgl::fromU32(1) : fail();
        default: return fail();
    }
}
