/*
 * Runs an FFGL plugin through its single entry point, plugMain, to which every request goes as a
 * numeric code with one value. load opens the library, initialises the plugin and copies its
 * description and parameters into info_; createInstance then makes the instance that setting
 * parameters, time and beat and drawing frames all need. Instance work issues GL requests, so it
 * belongs where a GL context is current. Methods that can fail leave a message in error_ and
 * mostly return false. Log lines from plugins collect in one sink shared by all hosts in the
 * process.
 */
#include "plugin_host.h"

#include "platform.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace fxhost {
namespace {

using ffgl::Value;

// The log callback takes no context, so the lines go to one process-wide sink.
struct LogSink {
    // Guards both fields below: the plugin's callback, takeLogLines and setLogEcho all take it, so
    // a plugin may log from a thread of its own.
    std::mutex lock;
    std::vector<std::string> lines;
    bool echo = false;
};

// Created on first use, which C++ makes thread-safe, so a callback finds it ready whenever it
// comes.
LogSink& logSink() {
    static LogSink sink;
    return sink;
}

void receiveLogLine(const char* line) {
    if (!line) return;
    // The length is capped before copying, so a line without a terminator is read no further than
    // kMaxText bytes. The copy is made outside the lock.
    std::string text(line, strnlen(line, PluginHost::kMaxText));
    LogSink& sink = logSink();
    std::lock_guard<std::mutex> guard(sink.lock);
    if (sink.echo) std::fprintf(stderr, "[plugin] %s\n", text.c_str());
    sink.lines.push_back(std::move(text));
}

bool isFailure(Value v) { return v.u32 == ffgl::kFailure; }

// A text pointer answered by the plugin, or null when it answered failure.
const char* textOf(Value v) {
    // Null and the failure code are both ruled out before the answer is used as a pointer.
    if (v.raw == 0 || isFailure(v)) return nullptr;
    return static_cast<const char*>(v.pointer);
}

// A null pointer becomes an empty string, so the result of textOf can be passed straight in.
std::string boundedText(const char* s, size_t limit = PluginHost::kMaxText) {
    return s ? std::string(s, strnlen(s, limit)) : std::string();
}

// Accepts text only if all of it is a finite number: "0.5x", "nan" and an overflowing "1e99" are
// refused, and `out` is then left unchanged.
bool parseFloat(const std::string& text, float& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

std::string lowerCase(const std::string& text) {
    std::string out;
    for (unsigned char c : text) out += static_cast<char>(std::tolower(c));
    return out;
}

std::string trimmed(const std::string& text) {
    const size_t from = text.find_first_not_of(" \t");
    if (from == std::string::npos) return {};
    // For two blanks, "on" and a tab, from is 2 and the last kept position 3, so the length is 3 -
    // 2 + 1 = 2.
    return text.substr(from, text.find_last_not_of(" \t") - from + 1);
}

std::string joinQuoted(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) out += (out.empty() ? "\"" : ", \"") + s + "\"";
    return out;
}

}  // namespace

// Returns an empty string on success and the reason otherwise. The order of the attempts is part
// of the behaviour: a plain number is taken first for every type, then come switch words, option
// labels and percentages.
std::string parseParamValue(const ParamInfo& p, const std::string& text, float& value) {
    const std::string word = trimmed(text);
    // A number is stored as given, without checking the range. It also wins over an option
    // labelled with digits: "2" means the value 2, not the option with that label.
    if (parseFloat(word, value)) return {};
    const std::string lower = lowerCase(word);
    const std::string bad = "bad value \"" + text + "\" for \"" + p.name + "\": ";
    // A parameter whose type the plugin did not tell is read like a slider.
    const uint32_t type = p.typeKnown ? p.type : ffgl::kTypeStandard;
    if (type == ffgl::kTypeBoolean || type == ffgl::kTypeEvent) {
        for (const char* on : {"on", "true", "yes"})
            if (lower == on) {
                value = 1.f;
                return {};
            }
        for (const char* off : {"off", "false", "no"})
            if (lower == off) {
                value = 0.f;
                return {};
            }
        return bad + "a switch takes on, off, true, false, yes, no, 1 or 0";
    }
    if (!p.optionTexts.empty()) {
        // Labels are compared without regard to case, and the first of several equal ones wins.
        // The label's position picks its value, so both lists must stay the same length.
        for (size_t j = 0; j < p.optionTexts.size(); ++j)
            if (lowerCase(p.optionTexts[j]) == lower) {
                value = p.optionValues[j];
                return {};
            }
        return bad + "a number or one of " + joinQuoted(p.optionTexts);
    }
    // "50%": that share of the slider's travel.
    float percent = 0.f;
    // A lone "%" is refused by the size check, while "50 %" works because the number is trimmed
    // again.
    if (word.size() > 1 && word.back() == '%' && parseFloat(trimmed(word.substr(0, word.size() - 1)), percent)) {
        const float lo = p.rangeKnown ? p.minimum : 0.f, hi = p.rangeKnown ? p.maximum : 1.f;
        // With a range of 10 to 30, "50%" gives 10 + 0.5 * 20 = 20. There is no clamping: "150%"
        // gives 40. Without a known range the travel is 0 to 1.
        value = lo + percent / 100.f * (hi - lo);
        return {};
    }
    return bad + "expected a number (the stored value) or a percentage such as 50%";
}

const char* paramTypeName(uint32_t type) {
    switch (type) {
        case ffgl::kTypeBoolean: return "boolean";
        case ffgl::kTypeEvent: return "event";
        case ffgl::kTypeStandard: return "standard";
        case ffgl::kTypeOption: return "option";
        case ffgl::kTypeText: return "text";
        case ffgl::kTypeFileText: return "file";
        default: return "other";
    }
}

std::vector<std::string> PluginHost::takeLogLines() {
    LogSink& sink = logSink();
    std::lock_guard<std::mutex> guard(sink.lock);
    std::vector<std::string> out;
    // Swapping empties the sink and takes its lines in one step under the lock, so each line is
    // handed out once, whichever host's plugin wrote it.
    out.swap(sink.lines);
    return out;
}

void PluginHost::setLogEcho(bool echo) {
    LogSink& sink = logSink();
    std::lock_guard<std::mutex> guard(sink.lock);
    sink.echo = echo;
}

PluginHost::~PluginHost() {
    // No GL here: an instance still alive is abandoned together with its
    // library, which must then stay mapped.
    if (instance_) return;
    // With no instance left, this sends only the plugin-wide shutdown and closes the library.
    unload();
}

// Always returns false, so a failing method can record its message and return in one statement. A
// later failure replaces the message.
bool PluginHost::fail(std::string message) {
    error_ = std::move(message);
    return false;
}

// Does not check plugMain_, so callers must make sure a plugin is loaded first.
Value PluginHost::call(uint32_t code, Value input, ffgl::InstanceHandle instance) const {
    return plugMain_(code, input, instance);
}

bool PluginHost::load(const std::string& path) {
    unload();
    // Set before readInfo runs, since its messages name the plugin by this path.
    path_ = path;
    // Symbols kept local: two plugins must not see each other's.
    std::string loadError;
    void* lib = platform::openLibrary(platform::pluginLoadPath(path), loadError);
    if (!lib) return fail("cannot load '" + path + "': " + loadError);
    void* entry = platform::findSymbol(lib, "plugMain");
    if (!entry) {
        // Closed directly: unload does nothing while plugMain_ is null, and so far neither member
        // has been set.
        platform::closeLibrary(lib);
        return fail("'" + path + "' is not an FFGL plugin (no plugMain)");
    }
    library_ = lib;
    plugMain_ = reinterpret_cast<ffgl::PlugMainFn>(entry);
    // The export is optional. It is hooked up before initialisation so that lines logged during
    // that step are caught too.
    if (void* setLog = platform::findSymbol(lib, "SetLogCallback"))
        reinterpret_cast<ffgl::SetLogCallbackFn>(setLog)(&receiveLogLine);

    if (isFailure(call(ffgl::kInitialiseV2, ffgl::fromU32(0)))) {
        // The members are already set, so unload does the whole cleanup, including the
        // deinitialise call and closing the library.
        unload();
        return fail("plugin '" + path + "' failed to initialise (code 34)");
    }
    if (!readInfo()) {
        const std::string why = error_;
        unload();
        return fail(why);
    }
    return true;
}

// Takes things down in the reverse order of load: the instance, the plugin, the log callback, the
// library. The callback stays connected during deinitialisation, so lines logged there are still
// collected. This calls into GL code if an instance is alive.
void PluginHost::unload() {
    // plugMain_ marks a loaded plugin, which makes a repeated call, or the one at the start of
    // load, harmless.
    if (!plugMain_) return;
    destroyInstance();
    call(ffgl::kDeinitialise, ffgl::fromU32(0));
    // Stop log delivery before the callback's code could outlive the plugin's view of it.
    if (void* setLog = platform::findSymbol(library_, "SetLogCallback"))
        reinterpret_cast<ffgl::SetLogCallbackFn>(setLog)(nullptr);
    platform::closeLibrary(library_);
    library_ = nullptr;
    // The pointer leads into the closed library, and a null here is what tells the other methods
    // that nothing is loaded.
    plugMain_ = nullptr;
    info_ = PluginInfo{};
}

// Fills info_ with copies, so later readers do not depend on the plugin's own memory. The basic
// record, the parameter count and each parameter's name are required; the extended record may be
// missing.
bool PluginHost::readInfo() {
    info_ = PluginInfo{};
    const Value infoValue = call(ffgl::kGetInfo, ffgl::fromU32(0));
    if (infoValue.raw == 0 || isFailure(infoValue))
        return fail("plugin '" + path_ + "' answers no information record (code 0)");
    const auto* rec = static_cast<const ffgl::PluginInfoRecord*>(infoValue.pointer);
    info_.apiMajor = rec->apiMajor;
    info_.apiMinor = rec->apiMinor;
    // The id is a fixed-size field with no terminator, so all of its bytes are taken.
    info_.id.assign(rec->pluginId, sizeof rec->pluginId);
    // The name field is terminated only when shorter than its 16 bytes.
    info_.name.assign(rec->pluginName, strnlen(rec->pluginName, sizeof rec->pluginName));
    info_.type = rec->pluginType;

    const Value ext = call(ffgl::kGetExtendedInfo, ffgl::fromU32(0));
    if (ext.raw != 0 && !isFailure(ext)) {
        const auto* e = static_cast<const ffgl::ExtendedInfoRecord*>(ext.pointer);
        info_.hasExtendedInfo = true;
        info_.pluginMajor = e->pluginMajor;
        info_.pluginMinor = e->pluginMinor;
        info_.description = boundedText(e->description);
        info_.about = boundedText(e->about);
    }

    // The answers are stored as they come, with no check for failure, so a reader has to interpret
    // the number.
    for (uint32_t cap :
         {ffgl::kCapSetTime, ffgl::kCapMinInputFrames, ffgl::kCapMaxInputFrames, ffgl::kCapTopLeftTextureOrientation})
        info_.capabilities.push_back({cap, call(ffgl::kGetPluginCaps, ffgl::fromU32(cap)).u32});

    const Value count = call(ffgl::kGetNumParameters, ffgl::fromU32(0));
    if (isFailure(count)) return fail("plugin '" + path_ + "' answers no parameter count (code 4)");
    // Checked before the resize, so a nonsensical count cannot cause a huge allocation.
    if (count.u32 > kMaxParams)
        return fail("plugin '" + path_ + "' claims " + std::to_string(count.u32) + " parameters (more than " +
                    std::to_string(kMaxParams) + ")");
    // Parameters sit at the position of their index, which the setParam overloads rely on when
    // they look one up in info_.params.
    info_.params.resize(count.u32);
    for (uint32_t i = 0; i < count.u32; ++i)
        if (!readParam(i, info_.params[i])) return false;
    return true;
}

// Asks about one parameter. Only a missing name or too many options make it fail; an unanswered
// type, default or range is recorded as unknown, and a missing group stays empty.
bool PluginHost::readParam(uint32_t index, ParamInfo& p) {
    p.index = index;
    const char* name = textOf(call(ffgl::kGetParameterName, ffgl::fromU32(index)));
    if (!name) return fail("plugin '" + path_ + "' has no name for parameter " + std::to_string(index));
    p.name = boundedText(name, 256);

    const Value type = call(ffgl::kGetParameterType, ffgl::fromU32(index));
    p.typeKnown = !isFailure(type);
    p.type = p.typeKnown ? type.u32 : 0;
    const Value def = call(ffgl::kGetParameterDefault, ffgl::fromU32(index));
    p.defaultKnown = !isFailure(def);
    p.defaultValue = p.defaultKnown ? def.f32 : 0.f;

    // One byte larger than the 256 announced to the plugin and zeroed, so a group name that fills
    // all 256 bytes is still terminated.
    char group[257] = {};
    ffgl::StringRecord groupRec{index, group, 256};
    if (!isFailure(call(ffgl::kGetParameterGroup, ffgl::fromPointer(&groupRec))))
        p.group.assign(group, strnlen(group, 256));

    // Starts as 0 to 1, but the values are copied to the parameter only if the plugin answers the
    // request.
    ffgl::RangeRecord range{index, 0.f, 1.f};
    p.rangeKnown = !isFailure(call(ffgl::kGetRange, ffgl::fromPointer(&range)));
    if (p.rangeKnown) {
        p.minimum = range.minimum;
        p.maximum = range.maximum;
    }

    if (p.typeKnown && p.type == ffgl::kTypeOption) {
        const Value n = call(ffgl::kGetNumElements, ffgl::fromU32(index));
        // A plugin that does not tell the number of options is treated as having none, and its
        // parameter then takes numbers and percentages.
        const uint32_t options = isFailure(n) ? 0 : n.u32;
        if (options > kMaxOptions)
            return fail("plugin '" + path_ + "' claims " + std::to_string(options) + " options for '" + p.name + "'");
        for (uint32_t j = 0; j < options; ++j) {
            ffgl::ElementRecord el{index, j};
            // An option without a name is kept as an empty text, so that texts and values stay
            // paired by position.
            p.optionTexts.push_back(boundedText(textOf(call(ffgl::kGetElementName, ffgl::fromPointer(&el))), 256));
            const Value v = call(ffgl::kGetElementDefault, ffgl::fromPointer(&el));
            // An option without a value of its own gets its position: the third one, j = 2, is
            // stored as 2.0.
            p.optionValues.push_back(isFailure(v) ? static_cast<float>(j) : v.f32);
        }
    }
    return true;
}

// Replaces the current instance. The old one is destroyed before the size is checked, so after a
// failure there is none, not the previous one.
bool PluginHost::createInstance(int width, int height) {
    if (!plugMain_) return fail("no plugin loaded");
    destroyInstance();
    if (width < 1 || height < 1) return fail("bad instance size");
    const ffgl::ViewportRecord viewport{0, 0, static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
    const Value handle = call(ffgl::kInstantiateGL, ffgl::fromPointer(&viewport));
    if (handle.raw == 0 || isFailure(handle))
        return fail("plugin '" + path_ + "' failed to create an instance (code 18)");
    // Stored before activation, because destroyInstance works on this member and would otherwise
    // have nothing to release if the plugin refuses.
    instance_ = handle.pointer;
    if (isFailure(call(ffgl::kConnect, ffgl::fromU32(0), instance_))) {
        destroyInstance();
        return fail("plugin '" + path_ + "' refused to activate its instance (code 21)");
    }
    return true;
}

// Tells the living instance its new viewport; unlike createInstance it keeps the instance, also
// when the plugin refuses.
bool PluginHost::resize(int width, int height) {
    if (!instance_) return fail("no instance");
    if (width < 1 || height < 1) return fail("bad viewport size");
    const ffgl::ViewportRecord viewport{0, 0, static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
    if (isFailure(call(ffgl::kResize, ffgl::fromPointer(&viewport), instance_)))
        return fail("plugin refused the viewport change (code 23)");
    return true;
}

// Deactivates before deleting, mirroring the order in createInstance. The answers are ignored, and
// the handle is forgotten in any case so it cannot be used again.
void PluginHost::destroyInstance() {
    if (!instance_) return;
    call(ffgl::kDisconnect, ffgl::fromU32(0), instance_);
    call(ffgl::kDeinstantiateGL, ffgl::fromU32(0), instance_);
    instance_ = nullptr;
}

// Names must match exactly, including case. If several parameters share a name, the first is found
// and the others are reachable only by index.
int PluginHost::findParam(const std::string& name) const {
    for (const auto& p : info_.params)
        if (p.name == name) return static_cast<int>(p.index);
    return -1;
}

bool PluginHost::setParam(uint32_t index, float value) {
    if (!instance_) return fail("no instance");
    ffgl::SetParamRecord rec{};
    rec.index = index;
    rec.value = ffgl::fromFloat(value);
    if (isFailure(call(ffgl::kSetParameter, ffgl::fromPointer(&rec), instance_))) {
        // The index is not checked before the call, leaving the verdict to the plugin, so the
        // lookup of a name for the message needs its own bounds check.
        const std::string name = index < info_.params.size() ? info_.params[index].name : std::to_string(index);
        return fail("plugin refused value " + std::to_string(value) + " for parameter \"" + name + "\"");
    }
    return true;
}

// The textual form of setParam: finds the parameter, converts the text by the parameter's type and
// hands the number to the overload above.
bool PluginHost::setParam(const std::string& name, const std::string& value, ParamSetting* setting) {
    const int index = findParam(name);
    if (index < 0) {
        std::vector<std::string> names;
        for (const auto& p : info_.params) names.push_back(p.name);
        // Lists the names that do exist, so the user can correct the spelling.
        return fail("unknown parameter \"" + name + "\"; parameters: " + joinQuoted(names));
    }
    const ParamInfo& p = info_.params[static_cast<size_t>(index)];
    float v = 0.f;
    if (std::string why = parseParamValue(p, value, v); !why.empty()) return fail(std::move(why));
    if (!setParam(static_cast<uint32_t>(index), v)) return false;
    if (setting) {
        *setting = ParamSetting{};
        setting->index = static_cast<uint32_t>(index);
        setting->requested = v;
        // Reads the value back, as a plugin may keep something other than what was requested. If
        // it cannot be read, storedKnown is false but the call still succeeds, with the reading's
        // message left in error_.
        setting->storedKnown = paramValue(setting->index, setting->stored);
    }
    return true;
}

// An empty result can mean a failure or a text that really is empty; only a failure writes error_.
std::string PluginHost::paramDisplay(uint32_t index) {
    if (!instance_) {
        fail("no instance");
        return {};
    }
    const char* text = textOf(call(ffgl::kGetParameterDisplay, ffgl::fromU32(index), instance_));
    if (!text) fail("plugin has no display text for parameter " + std::to_string(index));
    return boundedText(text, 256);
}

bool PluginHost::paramValue(uint32_t index, float& value) {
    if (!instance_) return fail("no instance");
    const Value v = call(ffgl::kGetParameter, ffgl::fromU32(index), instance_);
    if (isFailure(v)) return fail("plugin has no value for parameter " + std::to_string(index));
    // Written only on success, so on failure the caller's variable keeps its old content.
    value = v.f32;
    return true;
}

bool PluginHost::setBeat(float bpm, float barPhase) {
    if (!instance_) return fail("no instance");
    const ffgl::BeatRecord beat{bpm, barPhase};
    if (isFailure(call(ffgl::kSetBeatInfo, ffgl::fromPointer(&beat), instance_)))
        return fail("plugin refused tempo and bar phase (code 38)");
    return true;
}

bool PluginHost::setHostTime(double seconds) {
    if (!instance_) return fail("no instance");
    // The time is passed by address, so a local copy is needed that lasts for the call.
    double t = seconds;
    if (isFailure(call(ffgl::kSetTime, ffgl::fromPointer(&t), instance_)))
        return fail("plugin refused the host time (code 20)");
    return true;
}

bool PluginHost::pollParamEvents() {
    if (!instance_) return fail("no instance");
    // One spare record past the capacity, marked, to see a plugin that writes
    // more events than it was given room for. The events themselves need no
    // handling here: fxhost shows no controls that could change.
    constexpr uint64_t kUntouched = 0xF0F0F0F0F0F0F0F0u;
    // Filled with a marker pattern so that any change to the spare record shows. The plugin is
    // told only of kEventCapacity records.
    ffgl::ParamEventRecord buffer[kEventCapacity + 1];
    for (auto& e : buffer) e = ffgl::ParamEventRecord{0xFFFFFFFFu, kUntouched};
    ffgl::ParamEventsRecord record{kEventCapacity, buffer};
    // The answer itself is not looked at; the record and the buffer are checked instead.
    call(ffgl::kGetParameterEvents, ffgl::fromPointer(&record), instance_);
    // Checked before the count, which says nothing about this buffer if the address has been
    // replaced.
    if (record.events != buffer)
        return fail("plugin changed the event buffer's address in its answer to code 46 (the host owns it)");
    // A count equal to the capacity is a full buffer and passes; only a larger one is refused.
    if (record.count > kEventCapacity)
        return fail("plugin reported " + std::to_string(record.count) + " parameter events for a buffer of " +
                    std::to_string(kEventCapacity) + " (code 46)");
    // Comparing both fields catches a write that changed just one of them. This finds an overrun
    // even if the reported count looks right.
    if (buffer[kEventCapacity].flags != kUntouched || buffer[kEventCapacity].index != 0xFFFFFFFFu)
        return fail("plugin wrote past the " + std::to_string(kEventCapacity) +
                    " parameter events of the host's buffer (code 46)");
    return true;
}

bool PluginHost::paramVisible(uint32_t index) {
    // Without an instance there is nobody to ask, so the parameter counts as shown.
    if (!instance_) return true;
    // Hosts show a parameter unless the plugin answers 0 ("hidden").
    return call(ffgl::kGetParameterVisibility, ffgl::fromU32(index), instance_).u32 != 0;
}

bool PluginHost::drawFrame(const InputTexture& input, const OutputTarget& output) {
    if (!instance_) return fail("no instance");
    // Two sizes go to the plugin: the picture's own and that of the texture holding it, which may
    // be larger. These records are locals and last only for this call.
    ffgl::TextureRecord tex{static_cast<uint32_t>(input.width), static_cast<uint32_t>(input.height),
                            static_cast<uint32_t>(input.hardwareWidth), static_cast<uint32_t>(input.hardwareHeight),
                            input.name};
    // The frame record takes an array of pointers to textures; with one input it has a single
    // entry.
    ffgl::TextureRecord* inputs[1] = {&tex};
    ffgl::FrameRecord frame{1, inputs, output.framebuffer};
    if (isFailure(call(ffgl::kProcessOpenGL, ffgl::fromPointer(&frame), instance_)))
        return fail("plugin failed to draw the frame (code 17)");
    return true;
}

// Renders a picture from start to finish with its own texture and target: uploads it, draws
// `frames` times and reads the result back. A texture size of 0 means the picture's own size.
bool PluginHost::renderImage(const Image& input, int outWidth, int outHeight, int frames, Image& out,
                             int textureWidth, int textureHeight) {
    if (!instance_) return fail("no instance");
    const std::vector<uint8_t> pixels = toGlPixels(input);
    InputTexture tex;
    OutputTarget target;
    std::string why;
    // The target is created only if the texture was, and `why` then holds the reason of whichever
    // step failed.
    bool ok = tex.create(pixels.data(), input.width, input.height, textureWidth ? textureWidth : input.width,
                         textureHeight ? textureHeight : input.height, why) &&
              target.create(outWidth, outHeight, why);
    if (!ok) fail(why);
    // Stops at the first frame that fails. Only the last frame's pixels are read back; the earlier
    // ones matter for whatever the instance carries over from frame to frame.
    for (int i = 0; ok && i < frames; ++i) {
        // Cleared each time, so nothing of the previous frame shows where the plugin leaves pixels
        // undrawn or blends.
        target.clear();
        ok = drawFrame(tex, target);
    }
    // `out` is assigned only after complete success, so a failed run leaves the caller's image
    // untouched.
    if (ok) {
        std::vector<uint8_t> back;
        target.read(back);
        out = fromGlPixels(back.data(), outWidth, outHeight);
    }
    // Both are released on success and failure alike, which is why the steps above carry `ok`
    // along instead of returning early.
    tex.release();
    target.release();
    return ok;
}

}  // namespace fxhost
