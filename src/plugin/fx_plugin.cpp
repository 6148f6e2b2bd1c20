/*
 * Runs one instance of the effect for the host: it registers the parameters, owns the GL objects
 * and draws each frame. The host's parameter and beat calls only change stored state, which
 * DrawFrame gathers into a FrameContext. From there a frame either takes the plain copy, when Mix
 * is practically zero, or goes through the subject analysis, if the look wants it, and then the
 * look's render. DrawFrame refuses to work until SetUpGL has succeeded, and again after
 * TearDownGL.
 */
#include "plugin/fx_plugin.h"

#include <cmath>

#include "fx/fault_injection.h"
#include "fx/gl.h"
#include "fx/glsl.h"
#include "plugin/log_queue.h"

namespace {

using fx::kDisplayLinear;

// Stored values run from 0 to 1 and only the display is scaled: 0.25 is shown as 0 + 100 * 0.25,
// "25 %".
const ParamDef kMixRow = {"Mix", kFloat, 1.0f, "Mix", nullptr, "0|100|%.0f %%", kDisplayLinear};
// The position in the option text is the stored value, so 2 selects Input Alpha. Reordering the
// entries would change what personMode hands to the subject analysis.
const ParamDef kPersonRow = {"Person", kOption, 0.f, "Person", "Auto|AI Person|Input Alpha|Whole Frame", nullptr, kDisplayLinear};
const ParamDef kEdgeSoftRow = {"Edge Soft", kFloat, 0.25f, "Person", nullptr, "0|100|%.0f %%", kDisplayLinear};

// The input as it is, alpha included.
const char* const kCopyPass = R"(
in vec2 vUV;
out vec4 fragColor;
uniform sampler2D uIn;
uniform vec2 uMax;
void main() { fragColor = texture(uIn, clamp(vUV, 0.0, 1.0) * uMax); }
)";
// Its uniforms, located once at link time.
enum CopyUniform : size_t { kCopyIn, kCopyMax };
// Same order as CopyUniform, whose values index the located uniforms.
constexpr const char* kCopyUniforms[] = {"uIn", "uMax"};

// Normalised, 255 in the GL_R8 texel reads as 1.0, so the default mask covers everything.
const uint8_t kOpaqueMask = 255;

// Person mode from the stored option value: nearest integer, halves away
// from zero (0 Auto, 1 AI Person, 2 Input Alpha, 3 Whole Frame).
int32_t personMode(float value) { return static_cast<int32_t>(std::lround(value)); }

}  // namespace

std::string FxPlugin::copyPassSource() { return fx::buildPassSource(kCopyPass); }

FxPlugin::FxPlugin() : CFFGLPlugin(false) {
    SetMinInputs(1);
    SetMaxInputs(1);
    registerParameters();
    effect.reset(kEffectDef.create ? kEffectDef.create() : nullptr);
}

// One index addresses paramDefs, values, texts and the host's list, so the order of the rows is
// the numbering the host sees. The effect's own rows come first: with 10 of them Mix is 10, Person
// 11 and Edge Soft 12.
void FxPlugin::registerParameters() {
    effectParamCount = kEffectDef.paramCount;
    paramDefs.assign(kEffectDef.params, kEffectDef.params + kEffectDef.paramCount);
    mixIndex = static_cast<int32_t>(paramDefs.size());
    paramDefs.push_back(kMixRow);
    // Without this flag personIndex and edgeSoftIndex stay -1, so they may only be used as
    // subscripts under the same flag, as DrawFrame does.
    if (kEffectDef.flags & kUseSubject) {
        personIndex = static_cast<int32_t>(paramDefs.size());
        paramDefs.push_back(kPersonRow);
        edgeSoftIndex = static_cast<int32_t>(paramDefs.size());
        paramDefs.push_back(kEdgeSoftRow);
    }
    values.assign(paramDefs.size(), 0.f);
    texts.assign(paramDefs.size(), std::string());
    for (size_t i = 0; i < paramDefs.size(); ++i) {
        const ParamDef& row = paramDefs[i];
        const auto index = static_cast<uint32_t>(i);
        values[i] = row.defaultValue;
        switch (row.type) {
        case kFloat: SetParamInfo(index, row.name, ffgl::kTypeStandard, row.defaultValue); break;
        case kBool: SetParamInfo(index, row.name, ffgl::kTypeBoolean, row.defaultValue > 0.5f ? 1.f : 0.f); break;
        case kEvent: SetParamInfo(index, row.name, ffgl::kTypeEvent, 0.f); break;
        case kOption: {
            const std::vector<std::string> pieces = fx::params::splitOptions(row.options);
            SetOptionParamInfo(index, row.name, static_cast<uint32_t>(pieces.size()), row.defaultValue);
            for (size_t j = 0; j < pieces.size(); ++j)
                SetParamElementInfo(index, static_cast<uint32_t>(j), pieces[j].c_str(), static_cast<float>(j));
            break;
        }
        // The row still takes its index and its default value, so the numbers of later rows do not
        // shift.
        default: continue;  // kept in the list, not shown to the host
        }
        if (row.group && row.group[0]) SetParamGroup(index, row.group);
    }
}

uint32_t FxPlugin::SetUpGL(const ffgl::ViewportRecord* vp) {
    // Marks this thread as the rendering one before anything can fail, so a failure line logged
    // here is delivered at once.
    fx::flushLog();
    if (vp) viewport = *vp;
    fx::clearGlErrors();
    fx::prepareDrawState();  // the targets made below are cleared with glClear
    // Each step runs only if those before it succeeded. A failure still reaches resetGlState
    // below, so the state is reset on both outcomes, and glReady stays false.
    bool ready = fx::ensureVertexArray(vertexArray) && fx::ensureInputSampler(inputSampler);
    if (ready) ready = copyProgram.link(fx::kFullscreenVS, copyPassSource().c_str(), "copy", kCopyUniforms);
    if (ready) ready = defaultMask.create(1, 1, GL_R8, true, false, &kOpaqueMask);
    if (ready && effect) ready = effect->init();
    if (ready && (kEffectDef.flags & kUseSubject)) ready = subject.init();
    glReady = ready;
    fx::resetGlState();
    if (ready) return ffgl::kSuccess;
    fx::logMessage(fx::logLine(fx::LogLine::kGlInitFailed), kEffectDef.name);
    return ffgl::kFailure;
}

uint32_t FxPlugin::TearDownGL() {
    // Only GL resources go; the effect object and the parameter values remain, so a later SetUpGL
    // can initialise the same instance again.
    if (effect) effect->deinit();
    subject.deinit();
    copyProgram.release();
    fx::releaseVertexArray(vertexArray);
    fx::releaseSampler(inputSampler);
    defaultMask.release();
    checkedInputs.clear();  // the next set-up may be in another context
    glReady = false;
    return ffgl::kSuccess;
}

const char* FxPlugin::ParamDisplay(uint32_t index) {
    // The returned pointer is this instance's one buffer, so the next call overwrites the text. An
    // unknown index gives an empty string.
    displayText[0] = '\0';
    if (index >= paramDefs.size()) return displayText;
    fx::params::formatDisplay(paramDefs[index], values[index], displayText);
    return displayText;
}

uint32_t FxPlugin::SetParamValue(uint32_t index, float value) {
    // NaN and infinities must stop here, because clampValue relies on its caller for that.
    if (index >= paramDefs.size() || !std::isfinite(value)) return ffgl::kFailure;
    const auto* info = GetParamInfo(index);
    // The option count sets the upper limit: Person has 4 entries, so 7 is stored as 3. Rows that
    // are not options ignore it and clamp to 0 to 1.
    const int optionCount = info ? static_cast<int>(info->elements.size()) : 0;
    values[index] = fx::params::clampValue(paramDefs[index], optionCount, value);
    return ffgl::kSuccess;
}

uint32_t FxPlugin::SetParamText(uint32_t, const char*) { return ffgl::kFailure; }

float FxPlugin::ParamValue(uint32_t index) { return index < values.size() ? values[index] : 0.f; }

const char* FxPlugin::ParamText(uint32_t index) { return index < texts.size() ? texts[index].c_str() : ""; }

void FxPlugin::SetBeat(float tempo, float phase) {
    // The current value goes in as the fallback, so a refused tempo such as 0 leaves bpm as it
    // was.
    bpm = fx::acceptTempo(bpm, tempo);
    barPhase = fx::acceptBarPhase(barPhase, phase);
}

void FxPlugin::passThrough(const fx::FrameContext& c) {
    glBindFramebuffer(GL_FRAMEBUFFER, c.targetFramebuffer);
    glViewport(0, 0, c.width, c.height);
    // With blending on, the copy would mix with what the target holds instead of replacing it,
    // alpha included.
    glDisable(GL_BLEND);
    glUseProgram(copyProgram.id);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, c.inputTexture);
    fx::setUniform(copyProgram.location(kCopyIn), 0);
    fx::setUniform(copyProgram.location(kCopyMax), c.maxUV[0], c.maxUV[1]);
    fx::drawFullscreenTriangle(vertexArray);
}

// Asks the driver only about a texture it has not confirmed lately
// (CheckedInputs says when): hosts hand over one of several textures from
// frame to frame, and the steady frame path makes no query.
bool FxPlugin::inputTextureIsValid(const ffgl::TextureRecord& input) {
    if (checkedInputs.known(input)) return true;
    if (glIsTexture(input.handle) == GL_FALSE) {
        // Forgotten so that the same name is put to the driver again if it later becomes a
        // texture.
        checkedInputs.forget(input.handle);
        return false;
    }
    checkedInputs.remember(input);
    return true;
}

uint32_t FxPlugin::DrawFrame(const ffgl::FrameRecord* frame) {
    fx::flushLog();
    if (!glReady || !effect || !frame || frame->inputCount == 0 || !frame->inputs || !frame->inputs[0])
        return ffgl::kFailure;
    const ffgl::TextureRecord& input = *frame->inputs[0];
    // The hardware sizes are divisors for maxUV below, so zero has to be refused first.
    if (input.handle == 0 || input.hardwareWidth == 0 || input.hardwareHeight == 0) return ffgl::kFailure;
    // A record that contradicts itself or names no texture is refused too: it
    // would otherwise sample outside the picture or bind a foreign name.
    if (input.width == 0 || input.height == 0 || input.width > input.hardwareWidth ||
        input.height > input.hardwareHeight || !inputTextureIsValid(input))
        return ffgl::kFailure;

    const double now = fx::processSeconds();
    // Must come before clock.time below, which subtracts an origin that starts at -1. A frame
    // refused for its viewport has still advanced the clock, though not frameCounter.
    const double deltaTime = clock.step(now);
    // The cast turns an unsigned size beyond the int32 range negative, so this refuses both empty
    // and oversized viewports.
    if (static_cast<int32_t>(viewport.width) <= 0 || static_cast<int32_t>(viewport.height) <= 0)
        return ffgl::kFailure;

    fx::prepareDrawState();
    fx::bindInputSampler(inputSampler);  // unbound by resetGlState below
    if (fx::faults::take(fx::faults::Fault::kFrameQuery)) {
        GLint unused[4];
        glGetIntegerv(GL_VIEWPORT, unused);
    }
    fx::FrameContext c;
    c.width = static_cast<int32_t>(viewport.width);
    c.height = static_cast<int32_t>(viewport.height);
    c.time = clock.time(now);
    c.deltaTime = deltaTime;
    // Numbers start at 0, and passed-through frames count too.
    c.frame = frameCounter++;
    c.bpm = bpm;
    c.barPhase = barPhase;
    c.inputTexture = input.handle;
    // The picture may fill only part of its texture: 1920 used of 2048 gives 0.9375, the largest u
    // that still lies in the picture.
    c.maxUV[0] = static_cast<float>(input.width) / static_cast<float>(input.hardwareWidth);
    c.maxUV[1] = static_cast<float>(input.height) / static_cast<float>(input.hardwareHeight);
    c.maskTexture = defaultMask.id;
    c.personMask = false;
    // Points at the live result, so a frame that skips the update below still shows the look the
    // previous one.
    c.subject = &subject.result;
    c.targetFramebuffer = frame->hostFramebuffer;
    c.params = values.data();
    c.mix = values[static_cast<size_t>(mixIndex)];

    if (c.mix <= kBypassMix) {
        passThrough(c);
        bypassed = true;
    } else {
        if (bypassed) {
            // The look drew nothing while bypassed, so it is reset once before it renders again
            // rather than carrying on from older frames.
            effect->reset();
            bypassed = false;
        }
        // The flag is tested first, which also guarantees that personIndex and edgeSoftIndex are
        // valid here.
        if ((kEffectDef.flags & kUseSubject) && effect->wantsSubject(values.data())) {
            const int32_t mode = personMode(values[static_cast<size_t>(personIndex)]);
            subject.update(c.inputTexture, c.maxUV[0], c.maxUV[1], c.width, c.height, mode,
                           values[static_cast<size_t>(edgeSoftIndex)], (kEffectDef.flags & kUseFaces) != 0, now,
                           deltaTime, c.targetFramebuffer);
            // No mask target (it could not be made): everyone counts as the
            // person rather than nobody.
            c.maskTexture = subject.maskTarget.fbo && subject.maskTarget.color.id ? subject.maskTarget.color.id
                            : subject.whiteMask.id                               ? subject.whiteMask.id
                                                                                 : defaultMask.id;
            c.personMask = mode != fx::Subject::kModeWholeFrame;
        }
        // Bound again after the analysis, so the look starts on the host's target at full size
        // whatever was bound in between.
        glBindFramebuffer(GL_FRAMEBUFFER, c.targetFramebuffer);
        glViewport(0, 0, c.width, c.height);
        effect->render(c);
    }
    // The copy keeps pointers into this instance: params follows later SetParamValue calls, and
    // neither it nor subject may be used once the instance is gone.
    lastContext_ = c;
    fx::resetGlState();
    // Comes after the reset, so the host gets back the framebuffer it passed in.
    glBindFramebuffer(GL_FRAMEBUFFER, frame->hostFramebuffer);
    return ffgl::kSuccess;
}
