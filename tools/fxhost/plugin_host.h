// Drives one FFGL 2.x plugin library the way a host does, through its single
// entry point `plugMain`: load, process-wide queries, one instance, parameters,
// tempo, frames, teardown. Every answer of the plugin is checked (failure
// value, null pointer, implausible count, unterminated text) so that a broken
// plugin yields an error message here instead of a crash.
//
// GL: createInstance, drawFrame, destroyInstance and unload (when an instance
// is still alive) call into the plugin's GL code, so the caller's context must
// be current. The destructor makes no GL call: an instance still alive then is
// abandoned and its library stays loaded.
#pragma once

#include "gl_surfaces.h"
#include "image_io.h"
#include "plugin/ffgl_abi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fxhost {

struct ParamInfo {
    uint32_t index = 0;
    std::string name;
    uint32_t type = 0;              // FFGL parameter type (ffgl::ParamType)
    bool typeKnown = false;
    float defaultValue = 0.f;
    bool defaultKnown = false;
    std::string group;              // empty when the plugin names none
    std::vector<std::string> optionTexts;  // option parameters only
    std::vector<float> optionValues;
    float minimum = 0.f, maximum = 1.f;
    bool rangeKnown = false;
};

struct PluginInfo {
    std::string id;                 // four characters, unterminated in the record
    std::string name;               // at most 16 characters
    uint32_t apiMajor = 0, apiMinor = 0;
    uint32_t type = 0;
    bool hasExtendedInfo = false;
    uint32_t pluginMajor = 0, pluginMinor = 0;
    std::string description, about;
    struct Capability {
        uint32_t code;
        uint32_t answer;            // raw answer of code 10
    };
    std::vector<Capability> capabilities;
    std::vector<ParamInfo> params;
};

// What one setParam by name asked and what the plugin kept.
struct ParamSetting {
    uint32_t index = 0;
    float requested = 0.f;  // the number given, or the value of the option text
    float stored = 0.f;     // as the plugin reports it back (code 9)
    bool storedKnown = false;
};

class PluginHost {
public:
    // Bounds on what the host believes from a plugin.
    static constexpr uint32_t kMaxParams = 1024;
    static constexpr uint32_t kMaxOptions = 1024;
    static constexpr size_t kMaxText = 4096;

    PluginHost() = default;
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;
    ~PluginHost();

    // Loads the library, installs the log callback when the plugin exports
    // one, initialises it (code 34) and reads its information and parameters.
    bool load(const std::string& path);
    bool loaded() const { return plugMain_ != nullptr; }
    // Destroys a live instance (GL), releases the plugin (code 2), unloads.
    void unload();
    const PluginInfo& info() const { return info_; }

    // Instance of the given output size (codes 18 and 21).
    bool createInstance(int width, int height);
    bool hasInstance() const { return instance_ != nullptr; }
    bool resize(int width, int height);  // code 23
    void destroyInstance();              // codes 22 and 19

    // Parameter by index (code 8).
    bool setParam(uint32_t index, float value);
    // Parameter by exact host-visible name; `value` as parseParamValue reads
    // it. With `setting`, the value is read back afterwards so that the
    // caller can tell when the plugin clamped it.
    bool setParam(const std::string& name, const std::string& value, ParamSetting* setting = nullptr);
    // Index of the parameter named exactly `name`, or -1.
    int findParam(const std::string& name) const;
    // Display text of a parameter's current value (code 7); empty with
    // error() set when the plugin answers none.
    std::string paramDisplay(uint32_t index);
    bool paramValue(uint32_t index, float& value);  // code 9

    bool setBeat(float bpm, float barPhase);  // code 38
    bool setHostTime(double seconds);         // code 20

    // What a host polls after each frame: the pending parameter events
    // (code 46, into a buffer of kEventCapacity) and each parameter's
    // visibility (code 45). A plugin may answer neither. pollParamEvents
    // fails when the answer breaks the record's contract: more events than
    // the buffer holds, or the host's buffer pointer changed.
    static constexpr uint32_t kEventCapacity = 4;
    bool pollParamEvents();
    bool paramVisible(uint32_t index);

    // One frame (code 17): `input` as the only input, drawn into `output`.
    bool drawFrame(const InputTexture& input, const OutputTarget& output);

    // Convenience for tests and one-shot use: uploads `input` (optionally in
    // a larger texture), renders `frames` frames at outWidth x outHeight with
    // the current instance and reads the last one back into `out`.
    bool renderImage(const Image& input, int outWidth, int outHeight, int frames, Image& out,
                     int textureWidth = 0, int textureHeight = 0);

    const std::string& error() const { return error_; }

    // Log lines the plugin delivered since the last call (all instances share
    // one callback, as the entry point takes no context).
    static std::vector<std::string> takeLogLines();
    // Also print each line to stderr as it arrives.
    static void setLogEcho(bool echo);

private:
    ffgl::Value call(uint32_t code, ffgl::Value input, ffgl::InstanceHandle instance = nullptr) const;
    bool readInfo();
    bool readParam(uint32_t index, ParamInfo& p);
    bool fail(std::string message);

    void* library_ = nullptr;
    ffgl::PlugMainFn plugMain_ = nullptr;
    ffgl::InstanceHandle instance_ = nullptr;
    std::string path_;
    PluginInfo info_;
    std::string error_;
};

// The value that `text` asks for `p`, or why it asks for none: a number (the
// stored value, or an option index) for any parameter; for a switch on, off,
// true, false, yes or no; for an option one of its texts; for a slider a
// percentage of its range ("50%"). Words are matched in any case, blanks
// around them ignored.
std::string parseParamValue(const ParamInfo& p, const std::string& text, float& value);

// Readable FFGL parameter type ("standard", "option", ...).
const char* paramTypeName(uint32_t type);

}  // namespace fxhost
