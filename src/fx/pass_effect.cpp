/*
 * Draws a look as one full-screen triangle. init links the look's GLSL body into a program; render
 * then uploads the frame's textures, size, parameters and subject data and draws into the frame's
 * target framebuffer. The enum and the name table tie the two together: init hands the names to
 * link, and applyFrame uses the enum values as indices of the resulting locations. init must
 * succeed before render.
 */
#include "fx/pass_effect.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "fx/effect_def.h"
#include "fx/gl.h"
#include "fx/glsl.h"

namespace fx {
namespace {

constexpr int32_t kParamSlots = 32;        // length of the uP array
constexpr int64_t kFrameCounterWrap = 100000;

// The standard effect uniforms: location-table indices and names. The
// parameter array is looked up by its first element's name, and by its plain
// name where a compiler reports only that.
enum EffectUniform : size_t {
    kIn,
    kMask,
    kMax,
    kRes,
    kTime,
    kMix,
    kParamsFirst,
    kParams,
    kBox,
    kHead,
    kFace,
    kHasFace,
    kHasPerson,
    kPerson,
    kBeat,
    kFrame,
    kPLum,
    kFLum
};
// Must keep the order of EffectUniform; the assertion below catches a differing count, not two
// swapped names.
constexpr const char* kEffectUniforms[] = {"uIn",        "uMask",   "uMax",  "uRes",   "uTime", "uMix",
                                           "uP[0]",      "uP",      "uBox",  "uHead",  "uFace", "uHasFace",
                                           "uHasPerson", "uPerson", "uBeat", "uFrame", "uPLum", "uFLum"};
static_assert(std::size(kEffectUniforms) == kFLum + 1);

}  // namespace

// Expects a program linked with the effect uniform names (PassEffect::init).
void Program::applyFrame(const FrameContext& c, int32_t paramCount) {
    glUseProgram(id);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, c.inputTexture);
    setUniform(location(kIn), 0);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, c.maskTexture);
    setUniform(location(kMask), 1);

    setUniform(location(kMax), c.maxUV[0], c.maxUV[1]);
    setUniform(location(kRes), static_cast<float>(c.width), static_cast<float>(c.height));
    setUniform(location(kTime), static_cast<float>(c.time));
    setUniform(location(kMix), c.mix);

    // Unused slots are sent as zero: a look with 9 parameters uploads 9 values and 23 zeros, and
    // null params upload 32 zeros.
    float values[kParamSlots] = {};
    const int32_t count = std::min(paramCount, kParamSlots);
    if (c.params)
        for (int32_t i = 0; i < count; ++i) values[i] = c.params[i];
    const int32_t paramsAt = location(kParamsFirst) >= 0 ? location(kParamsFirst) : location(kParams);
    setUniformArray(paramsAt, values, kParamSlots);

    // Uniforms keep their values between draws, so a frame without a subject uploads defaults
    // instead of leaving the previous subject in place.
    const SubjectResult fallback{};
    const SubjectResult& s = c.subject ? *c.subject : fallback;
    setUniformVec4(location(kBox), s.box);
    setUniformVec3(location(kHead), s.head);
    setUniformVec4(location(kFace), s.face);
    setUniform(location(kHasFace), s.hasFace ? 1.f : 0.f);
    setUniform(location(kHasPerson), s.hasPerson ? 1.f : 0.f);
    setUniform(location(kPerson), c.personMask ? 1.f : 0.f);
    setUniform(location(kBeat), c.barPhase);
    // The wrap is done on the integer, because a float cannot hold every whole number above 2^24;
    // frame 100003 is sent as 3.
    setUniform(location(kFrame), static_cast<float>(c.frame % kFrameCounterWrap));
    setUniformVec3(location(kPLum), s.personLuma);
    setUniformVec3(location(kFLum), s.frameLuma);
}

bool PassEffect::init() {
    if (!ensureVertexArray(vertexArray_)) return false;
    const std::string source = fragmentSource();
    if (!program_.link(kFullscreenVS, source.c_str(), kEffectDef.name, kEffectUniforms)) return false;
    return onInit();
}

std::string PassEffect::fragmentSource() const { return buildEffectSource(body_); }

void PassEffect::deinit() {
    onDeinit();
    program_.release();
    releaseVertexArray(vertexArray_);
}

void PassEffect::render(const FrameContext& context) {
    // Runs before the target, viewport and blend state are set, so a pass drawn by the hook cannot
    // redirect this one.
    onBeforeRender(context);
    glBindFramebuffer(GL_FRAMEBUFFER, context.targetFramebuffer);
    glViewport(0, 0, context.width, context.height);
    glDisable(GL_BLEND);
    program_.applyFrame(context, kEffectDef.paramCount);
    // The program is current and its standard uniforms are set by now, so the hook can add to them
    // or override them.
    onUniforms(context, program_);
    drawFullscreenTriangle(vertexArray_);
}

}  // namespace fx

