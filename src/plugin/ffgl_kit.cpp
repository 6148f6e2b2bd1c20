/*
 * Answers a host's numbered function codes by turning each into calls on C++ plugin objects, and
 * keeps the parameter table that many of the answers are read from. The entry point dispatch wraps
 * answer, which looks the handle up among the live instances, serves descriptive queries from a
 * lazily built prototype object, and lets the remaining codes through only when the handle
 * matched. createInstance builds an instance, gives it the prototype's defaults and sets up its GL
 * side before the host sees the handle; forget ends it after TearDownGL. The prototype, the handle
 * list and the GL loading result are process-wide and unlocked, so calls must not overlap.
 */
#include "plugin/ffgl_kit.h"

#include <algorithm>
#include <cstring>

#include "fx/gl.h"
#include "fx/gl_resources.h"
#include "fx/log.h"

// ---- parameter bookkeeping -------------------------------------------------

const CFFGLPluginManager::ParamInfo* CFFGLPluginManager::GetParamInfo(uint32_t index) const {
    // Matches on the stored index, not the position, so parameters may be declared in any order
    // and with gaps. The result points into params_; do not hold it across a SetParamInfo call
    // that may add an entry.
    for (const ParamInfo& p : params_)
        if (p.index == index) return &p;
    return nullptr;
}

CFFGLPluginManager::ParamInfo* CFFGLPluginManager::GetParamInfo(uint32_t index) {
    // The cast to const selects the other overload; without it this function would call itself
    // forever. Casting the const away again is sound because the object is non-const here.
    return const_cast<ParamInfo*>(static_cast<const CFFGLPluginManager*>(this)->GetParamInfo(index));
}

void CFFGLPluginManager::SetParamInfo(uint32_t index, const char* name, uint32_t type, float defaultValue) {
    // Declaring an index a second time rewrites its entry in place: the option elements are
    // dropped, while a group set earlier stays.
    ParamInfo* existing = GetParamInfo(index);
    ParamInfo& p = existing ? *existing : params_.emplace_back();
    p.index = index;
    p.name = name ? name : "";
    p.type = type;
    p.defaultValue = defaultValue;
    p.elements.clear();
}

void CFFGLPluginManager::SetOptionParamInfo(uint32_t index, const char* name, uint32_t optionCount,
                                            float defaultValue) {
    SetParamInfo(index, name, ffgl::kTypeOption, defaultValue);
    // SetParamInfo has just ensured the entry exists and emptied its elements, so the lookup
    // cannot be null and every option starts with empty text and value 0. Texts are filled in
    // afterwards: with optionCount 3, SetParamElementInfo accepts elements 0 to 2 and ignores 3.
    GetParamInfo(index)->elements.resize(optionCount, Element{"", 0.f});
}

void CFFGLPluginManager::SetParamElementInfo(uint32_t index, uint32_t element, const char* text, float value) {
    ParamInfo* p = GetParamInfo(index);
    if (!p || element >= p->elements.size()) return;
    p->elements[element] = Element{text ? text : "", value};
}

void CFFGLPluginManager::SetParamGroup(uint32_t index, const char* group) {
    // An unknown index is ignored, so the group has to be set after the parameter is declared.
    if (ParamInfo* p = GetParamInfo(index)) p->group = group ? group : "";
}

CFFGLPlugin::CFFGLPlugin(bool offersTopLeftOrientation) : offersTopLeft(offersTopLeftOrientation) {}

// ---- dispatcher ---------------------------------------------------------------

namespace ffgl {
namespace {

// Answers questions that come without an instance; SetUpGL is not called on it. Names and element
// texts given to the host point into this object and last only as long as it does.
std::unique_ptr<CFFGLPlugin> prototype;
// Instances handed to the host; a handle that is not in here is refused, so a
// stale or foreign handle cannot reach freed memory.
std::vector<CFFGLPlugin*> liveInstances;
// Three states rather than a flag, so that a failed load is remembered and not tried again for
// each new instance.
enum class GlLoader { NotTried, Loaded, Failed } glLoader = GlLoader::NotTried;

Value failure() { return fromU32(kFailure); }
Value success() { return fromU32(kSuccess); }

// Codes whose answer a host follows as an address. Where there is nothing to
// point at they answer null: 0xFFFFFFFF would be dereferenced. The display
// text (7) is among them for the exception path only; without a handle it
// keeps its failure value.
bool answersPointer(uint32_t code) {
    switch (code) {
    case kGetInfo:
    case kGetParameterName:
    case kGetParameterDisplay:
    case kGetExtendedInfo:
    case kGetPluginShortName:
    case kGetElementName:
    case kGetTextListEntry: return true;
    default: return false;
    }
}

CFFGLPlugin* ensurePrototype() {
    if (!prototype) {
        CFFGLPlugin* made = nullptr;
        // A failed attempt leaves the prototype empty, so the next query tries the factory again.
        if (pluginInfo().factory(&made) != kSuccess || !made) return nullptr;
        prototype.reset(made);
    }
    return prototype.get();
}

CFFGLPlugin* findInstance(InstanceHandle handle) {
    if (!handle) return nullptr;
    // Only the address is compared; the handle is not dereferenced before it has matched an entry.
    auto it = std::find(liveInstances.begin(), liveInstances.end(), static_cast<CFFGLPlugin*>(handle));
    return it == liveInstances.end() ? nullptr : *it;
}

void forget(CFFGLPlugin* instance) {
    // Leaves the list before it is deleted, so no lookup can return an object under destruction.
    // The caller must have run TearDownGL already.
    liveInstances.erase(std::remove(liveInstances.begin(), liveInstances.end(), instance), liveInstances.end());
    delete instance;
}

bool loadGlEntryPoints() {
    if (glLoader == GlLoader::NotTried) {
        // Has to be set before glewInit, which reads it while deciding which entry points to load.
        // A GL context must be current by now.
        glewExperimental = GL_TRUE;
        const GLenum r = glewInit();
        // A GLEW built for GLX reports "no GLX display" under EGL after it has
        // loaded every core entry point; what counts is that those are there.
        const bool coreLoaded = glCreateShader && glFenceSync && glMapBufferRange && glGenVertexArrays;
        // The entry points are required in both cases: GLEW_OK with glFenceSync missing still
        // counts as Failed, while the GLX display error with all four present counts as Loaded.
        glLoader = (r == GLEW_OK || (r == GLEW_ERROR_NO_GLX_DISPLAY && coreLoaded)) && coreLoaded
                       ? GlLoader::Loaded
                       : GlLoader::Failed;
    }
    return glLoader == GlLoader::Loaded;
}

Value createInstance(const ViewportRecord* viewport) {
    if (!viewport) return failure();
    CFFGLPlugin* proto = ensurePrototype();
    if (!proto) return failure();
    CFFGLPlugin* made = nullptr;
    if (pluginInfo().factory(&made) != kSuccess || !made) return failure();
    std::unique_ptr<CFFGLPlugin> instance(made);
    // Defaults are read from the prototype but applied through the new instance's own setters, and
    // one refusal abandons the instance. Text parameters start empty because their default is a
    // float. No GL call has been made here yet, so returning early only has to free the object.
    for (uint32_t i = 0; i < proto->GetNumParams(); ++i) {
        const auto* info = proto->GetParamInfo(i);
        if (!info) continue;
        const bool text = info->type == kTypeText || info->type == kTypeFileText;
        const uint32_t r = text ? instance->SetParamText(i, "") : instance->SetParamValue(i, info->defaultValue);
        if (r != kSuccess) return failure();
    }
    if (!loadGlEntryPoints()) return failure();
    // Room for the handle first: once SetUpGL has made GL objects, nothing
    // may throw before the instance is handed out.
    liveInstances.reserve(liveInstances.size() + 1);
    uint32_t setUp = kFailure;
    try {
        setUp = instance->SetUpGL(viewport);
    } catch (...) {
        instance->TearDownGL();  // the destructor makes no GL call
        throw;
    }
    if (setUp != kSuccess) {
        // SetUpGL may have stopped halfway, so TearDownGL has to cope with a partly built
        // instance.
        instance->TearDownGL();
        return failure();
    }
    // Cannot reallocate, thanks to the reserve above. From the release on, the list entry is what
    // leads back to the object, and forget deletes it.
    liveInstances.push_back(instance.get());
    return fromPointer(instance.release());
}

// Copies at most `size` bytes of `text`, without a terminator.
Value copyText(const StringRecord* record, const std::string& text) {
    if (!record || (!record->buffer && record->bufferSize > 0)) return failure();
    // A 10-byte text and a bufferSize of 4 copy 4 bytes and still report success. An empty text
    // leaves the buffer untouched.
    const size_t n = std::min<size_t>(text.size(), record->bufferSize);
    if (n) std::memcpy(record->buffer, text.data(), n);
    return success();
}

const CFFGLPluginManager::ParamInfo* protoParam(uint32_t index) {
    CFFGLPlugin* proto = ensurePrototype();
    return proto ? proto->GetParamInfo(index) : nullptr;
}

Value answer(uint32_t code, Value input, InstanceHandle handle) {
    CFFGLPlugin* self = findInstance(handle);
    switch (code) {
    case kGetInfo: return fromPointer(&pluginInfo().info);
    case kGetExtendedInfo: return fromPointer(&pluginInfo().extended);
    case kInitialiseV2: return ensurePrototype() ? success() : failure();
    // Live instances are unaffected, and a later query builds a fresh prototype. Name pointers the
    // host got earlier end here.
    case kDeinitialise: prototype.reset(); return success();
    case kGetNumParameters: {
        CFFGLPlugin* proto = ensurePrototype();
        return proto ? fromU32(proto->GetNumParams()) : failure();
    }
    case kGetParameterName: {
        const auto* p = protoParam(input.u32);
        return fromPointer(p ? p->name.c_str() : nullptr);
    }
    case kGetParameterDefault: {
        const auto* p = protoParam(input.u32);
        return p ? fromFloat(p->defaultValue) : failure();
    }
    case kGetParameterType: {
        const auto* p = protoParam(input.u32);
        return p ? fromU32(p->type) : failure();
    }
    case kGetNumElements: {
        const auto* p = protoParam(input.u32);
        if (!p) return failure();
        // A known parameter that is not an option answers 0; only an unknown index is a failure.
        return fromU32(p->type == kTypeOption ? static_cast<uint32_t>(p->elements.size()) : 0u);
    }
    case kGetParameterUsage: return protoParam(input.u32) ? success() : failure();
    case kGetElementName:
    case kGetElementDefault: {
        const auto* record = static_cast<const ElementRecord*>(input.pointer);
        const auto* p = record ? protoParam(record->index) : nullptr;
        // A null record leaves p null, so the short circuit keeps record->element from being read.
        const bool inRange = p && record->element < p->elements.size();
        if (code == kGetElementName) return fromPointer(inRange ? p->elements[record->element].text.c_str() : nullptr);
        return inRange ? fromFloat(p->elements[record->element].value) : failure();
    }
    case kGetRange: {
        auto* record = static_cast<RangeRecord*>(input.pointer);
        if (!record || !protoParam(record->index)) return failure();
        record->minimum = 0.f;
        record->maximum = 1.f;
        return success();
    }
    case kGetThumbnail: {
        if (auto* record = static_cast<ThumbnailRecord*>(input.pointer)) {
            record->width = 0;
            record->height = 0;
        }
        return failure();
    }
    case kGetTextListCount:
    case kGetIntListCount: return protoParam(input.u32) ? fromU32(0) : failure();
    case kGetTextListEntry: return fromPointer(nullptr);
    case kGetIntListEntry: return failure();
    case kGetParameterVisibility: {
        // Prefers the instance's own table and falls back to the prototype when the handle is not
        // live. Every known parameter is reported visible.
        CFFGLPlugin* owner = self ? self : ensurePrototype();
        return owner && owner->GetParamInfo(input.u32) ? fromU32(1) : failure();
    }
    case kGetParameterGroup: {
        const auto* record = static_cast<const StringRecord*>(input.pointer);
        const auto* p = record ? protoParam(record->index) : nullptr;
        return p ? copyText(record, p->group) : failure();
    }
    case kGetPluginCaps: {
        CFFGLPlugin* proto = ensurePrototype();
        if (!proto) return failure();
        switch (input.u32) {
        case kCapSetTime: return fromU32(1);
        case kCapMinInputFrames: return fromU32(proto->minInputs);
        case kCapMaxInputFrames: return fromU32(proto->maxInputs);
        case kCapTopLeftTextureOrientation: return fromU32(proto->offersTopLeft ? 1u : 0u);
        default: return fromU32(0);
        }
    }
    case kGetPluginShortName: {
        CFFGLPlugin* proto = ensurePrototype();
        return proto ? fromU32(proto->ExtraQuery()) : fromPointer(nullptr);
    }
    case kInstantiateGL: return createInstance(static_cast<const ViewportRecord*>(input.pointer));
    default: break;
    }

    // Everything below needs a live instance.
    if (!self) return failure();
    switch (code) {
    case kDeinstantiateGL:
        // Deactivate runs only if an activation is outstanding, and before the GL objects go.
        if (self->active) {
            self->Deactivate();
            self->active = false;
        }
        self->TearDownGL();
        forget(self);
        return success();
    case kGetParameterDisplay: return fromPointer(self->ParamDisplay(input.u32));
    case kSetParameter: {
        const auto* record = static_cast<const SetParamRecord*>(input.pointer);
        if (!record) return failure();
        const auto* p = self->GetParamInfo(record->index);
        // The type decides which member of the union is read: a pointer for text, float bits
        // otherwise. Mixing them up would follow a float's bits as an address.
        if (p && (p->type == kTypeText || p->type == kTypeFileText))
            return fromU32(self->SetParamText(record->index, static_cast<const char*>(record->value.pointer)));
        return fromU32(self->SetParamValue(record->index, record->value.f32));
    }
    case kGetParameter: {
        const auto* p = self->GetParamInfo(input.u32);
        if (p && (p->type == kTypeText || p->type == kTypeFileText)) return fromPointer(self->ParamText(input.u32));
        return fromFloat(self->ParamValue(input.u32));
    }
    case kGetInputStatus: return fromU32(self->InputState(input.u32));
    case kProcessOpenGL: {
        const auto* frame = static_cast<const FrameRecord*>(input.pointer);
        if (!frame) return failure();
        // A host may draw without sending kConnect first, so the first frame activates the
        // instance and later ones skip this.
        if (!self->active) {
            self->Activate();
            self->active = true;
        }
        return fromU32(self->DrawFrame(frame));
    }
    case kSetTime: {
        const auto* seconds = static_cast<const double*>(input.pointer);
        return seconds ? fromU32(self->SetHostTime(*seconds)) : failure();
    }
    // Neither code looks at the active flag, so a connect after the first frame calls Activate a
    // second time.
    case kConnect: self->Activate(); self->active = true; return success();
    case kDisconnect: self->Deactivate(); self->active = false; return success();
    case kResize: {
        const auto* viewport = static_cast<const ViewportRecord*>(input.pointer);
        if (!viewport) return failure();
        self->SetViewport(*viewport);
        return success();
    }
    case kSetElementValue: {
        const auto* record = static_cast<const SetElementRecord*>(input.pointer);
        auto* p = record ? self->GetParamInfo(record->index) : nullptr;
        if (!p || record->element >= p->elements.size()) return failure();
        // Changes this instance's copy only; kGetElementDefault keeps answering from the
        // prototype.
        p->elements[record->element].value = record->value.f32;
        return success();
    }
    case kSetBeatInfo: {
        const auto* beat = static_cast<const BeatRecord*>(input.pointer);
        if (!beat) return failure();
        self->SetBeat(beat->bpm, beat->barPhase);
        return success();
    }
    case kSetHostInfo: return input.pointer ? fromU32(self->SetHostDetails(input.pointer)) : failure();
    case kSetSampleRate: return fromU32(self->SetAudioRate(input.u32));
    case kGetParameterEvents: {
        // This plugin never raises parameter events: whatever the host asks,
        // the answer is none, written out so that no capacity is read back
        // as a count.
        auto* record = static_cast<ParamEventsRecord*>(input.pointer);
        if (!record) return failure();
        record->count = 0;
        return success();
    }
    case kEnablePluginCap: return failure();
    case kGetParameterDisplayName: {
        const auto* record = static_cast<const StringRecord*>(input.pointer);
        // A known index succeeds with an empty text, so nothing is written to the host's buffer.
        return record && self->GetParamInfo(record->index) ? copyText(record, std::string()) : failure();
    }
    default: return failure();
    }
}

}  // namespace

Value dispatch(uint32_t code, Value input, InstanceHandle handle) noexcept {
    // Exceptions must stop here, because the function is noexcept and one escaping would terminate
    // the host process.
    try {
        return answer(code, input, handle);
    } catch (...) {
        // Only memory exhaustion throws in here. A frame cut short leaves GL
        // state half set: hand the host back its defaults and its framebuffer.
        if (code == kProcessOpenGL && findInstance(handle)) {
            fx::resetGlState();
            if (const auto* frame = static_cast<const FrameRecord*>(input.pointer))
                glBindFramebuffer(GL_FRAMEBUFFER, frame->hostFramebuffer);
        }
        fx::logMessage(fx::logLine(fx::LogLine::kHostCallFailed), code);
        return answersPointer(code) ? fromPointer(nullptr) : failure();
    }
}

}  // namespace ffgl
