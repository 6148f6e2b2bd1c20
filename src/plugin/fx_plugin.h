// One use of the effect in the host: parameters, the look, the subject
// analyser and the frame pipeline that ties them together.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fx/effect.h"
#include "fx/effect_def.h"
#include "fx/gl_resources.h"
#include "plugin/checked_inputs.h"
#include "plugin/ffgl_kit.h"
#include "plugin/frame_clock.h"
#include "plugin/params.h"
#include "subject/subject.h"

class FxPlugin : public CFFGLPlugin {
public:
    static constexpr float kBypassMix = 0.002f;  // Mix at or below: pass through

    FxPlugin();
    ~FxPlugin() override = default;

    uint32_t SetUpGL(const ffgl::ViewportRecord* viewport) override;
    uint32_t TearDownGL() override;
    const char* ParamDisplay(uint32_t index) override;
    uint32_t SetParamValue(uint32_t index, float value) override;
    uint32_t SetParamText(uint32_t index, const char* text) override;
    float ParamValue(uint32_t index) override;
    const char* ParamText(uint32_t index) override;
    uint32_t DrawFrame(const ffgl::FrameRecord* frame) override;
    void SetBeat(float tempo, float phase) override;

    // The pass-through program's fragment source, as SetUpGL links it.
    static std::string copyPassSource();

    // Read by tests: what the last drawn frame handed to the look.
    const fx::FrameContext& lastContext() const { return lastContext_; }
    int64_t framesDrawn() const { return frameCounter; }

    int32_t effectParamCount = 0;
    int32_t mixIndex = -1;
    int32_t personIndex = -1;
    int32_t edgeSoftIndex = -1;
    std::vector<float> values;
    std::vector<std::string> texts;
    std::vector<ParamDef> paramDefs;
    char displayText[fx::params::kDisplayTextSize] = {};
    std::unique_ptr<fx::Effect> effect;
    fx::Subject subject;
    fx::Program copyProgram;
    uint32_t vertexArray = 0;
    uint32_t inputSampler = 0;  // reads the host's input linear and clamped (fx::ensureInputSampler)
    bool bypassed = false;
    fx::Texture defaultMask;
    bool glReady = false;
    fx::EffectClock clock;
    int64_t frameCounter = 0;

private:
    void registerParameters();
    bool inputTextureIsValid(const ffgl::TextureRecord& input);
    void passThrough(const fx::FrameContext& context);

    fx::FrameContext lastContext_{};
    CheckedInputs checkedInputs;  // the input textures the driver confirmed
};
