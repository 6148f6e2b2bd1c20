// Our own small FFGL 2.x kit: the parameter bookkeeping the host queries, the
// per-instance base class with its virtual operations, the plugin-information
// holder and the dispatcher behind `plugMain`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/ffgl_abi.h"

// What the host can ask about the registered parameters.
class CFFGLPluginManager {
public:
    struct Element {
        std::string text;
        float value;
    };
    struct ParamInfo {
        uint32_t index;
        std::string name;
        uint32_t type;          // ffgl::ParamType
        float defaultValue;
        std::string group;
        std::vector<Element> elements;
    };

    virtual ~CFFGLPluginManager() = default;

    uint32_t GetNumParams() const { return static_cast<uint32_t>(params_.size()); }
    const ParamInfo* GetParamInfo(uint32_t index) const;
    ParamInfo* GetParamInfo(uint32_t index);

protected:
    void SetParamInfo(uint32_t index, const char* name, uint32_t type, float defaultValue);
    void SetOptionParamInfo(uint32_t index, const char* name, uint32_t optionCount, float defaultValue);
    void SetParamElementInfo(uint32_t index, uint32_t element, const char* text, float value);
    void SetParamGroup(uint32_t index, const char* group);

private:
    std::vector<ParamInfo> params_;
};

// The base of every plugin instance. Virtual operations in the order the
// dispatcher relies on; the last ones have working defaults.
class CFFGLPlugin : public CFFGLPluginManager {
public:
    explicit CFFGLPlugin(bool offersTopLeftOrientation);
    ~CFFGLPlugin() override = default;

    virtual uint32_t SetUpGL(const ffgl::ViewportRecord* viewport) = 0;
    virtual uint32_t TearDownGL() = 0;
    virtual const char* ParamDisplay(uint32_t index) = 0;
    virtual uint32_t SetParamValue(uint32_t index, float value) = 0;
    virtual uint32_t SetParamText(uint32_t index, const char* text) = 0;
    virtual float ParamValue(uint32_t index) = 0;
    virtual const char* ParamText(uint32_t index) = 0;
    virtual uint32_t DrawFrame(const ffgl::FrameRecord* frame) = 0;
    virtual uint32_t SetHostTime(double seconds) { hostTime = seconds; return ffgl::kSuccess; }
    virtual void SetBeat(float bpmValue, float phase) { bpm = bpmValue; barPhase = phase; }
    virtual uint32_t SetHostDetails(const void*) { return ffgl::kSuccess; }
    virtual uint32_t SetAudioRate(uint32_t rate) { audioRate = rate; return ffgl::kSuccess; }
    virtual uint32_t InputState(uint32_t input) { return input == 0 ? 1u : ffgl::kFailure; }
    virtual uint32_t ExtraQuery() { return 0; }
    virtual uint32_t Activate() { return ffgl::kSuccess; }
    virtual uint32_t Deactivate() { return ffgl::kSuccess; }
    virtual void SetViewport(const ffgl::ViewportRecord& v) { viewport = v; }

    void SetMinInputs(uint32_t n) { minInputs = n; }
    void SetMaxInputs(uint32_t n) { maxInputs = n; }

    ffgl::ViewportRecord viewport{};
    float bpm = 120.f;
    float barPhase = 0.f;
    double hostTime = 0.0;
    uint32_t audioRate = 0;
    uint32_t minInputs = 0;
    uint32_t maxInputs = 0;
    bool offersTopLeft = false;
    bool active = false;   // kit bookkeeping: connected to the host's graph
};

namespace ffgl {
// The information records the host reads, filled once while the library loads,
// and the factory of instances.
struct PluginInfoHolder {
    PluginInfoRecord info;
    ExtendedInfoRecord extended;
    uint32_t (*factory)(CFFGLPlugin** instance);
};
const PluginInfoHolder& pluginInfo();

// Answers one host call. Process-wide state is shared without a lock: every
// call is expected on the host's rendering thread.
// Never throws: an exception (memory exhaustion) inside any call is caught
// here, logged once per call and answered with kFailure, since nothing may
// unwind into the host.
Value dispatch(uint32_t code, Value input, InstanceHandle instance) noexcept;
}  // namespace ffgl
