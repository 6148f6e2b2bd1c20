#include "fx/pass_effect.h"

#include <algorithm>
#include <string>

#include "fx/gl.h"
#include "fx/glsl.h"
#include "plugin/effect_def.h"

namespace fx {
namespace {

constexpr int32_t kParamSlots = 32;        // length of the uP array
constexpr int64_t kFrameCounterWrap = 100000;

void setFloat(Program& p, const char* name, float v) {
    const int32_t at = p.uniform(name);
    if (at >= 0) glUniform1f(at, v);
}
void setVec2(Program& p, const char* name, float x, float y) {
    const int32_t at = p.uniform(name);
    if (at >= 0) glUniform2f(at, x, y);
}
void setVec3(Program& p, const char* name, const float* v) {
    const int32_t at = p.uniform(name);
    if (at >= 0) glUniform3fv(at, 1, v);
}
void setVec4(Program& p, const char* name, const float* v) {
    const int32_t at = p.uniform(name);
    if (at >= 0) glUniform4fv(at, 1, v);
}
void setSampler(Program& p, const char* name, int unit) {
    const int32_t at = p.uniform(name);
    if (at >= 0) glUniform1i(at, unit);
}

}  // namespace

void Program::applyFrame(const FrameContext& c, int32_t paramCount) {
    glUseProgram(id);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, c.inputTexture);
    setSampler(*this, "uIn", 0);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, c.maskTexture);
    setSampler(*this, "uMask", 1);

    setVec2(*this, "uMax", c.maxUV[0], c.maxUV[1]);
    setVec2(*this, "uRes", static_cast<float>(c.width), static_cast<float>(c.height));
    setFloat(*this, "uTime", static_cast<float>(c.time));
    setFloat(*this, "uMix", c.mix);

    float values[kParamSlots] = {};
    const int32_t count = std::min(paramCount, kParamSlots);
    if (c.params)
        for (int32_t i = 0; i < count; ++i) values[i] = c.params[i];
    int32_t at = uniform("uP[0]");
    if (at < 0) at = uniform("uP");
    if (at >= 0) glUniform1fv(at, kParamSlots, values);

    const SubjectResult fallback{};
    const SubjectResult& s = c.subject ? *c.subject : fallback;
    setVec4(*this, "uBox", s.box);
    setVec3(*this, "uHead", s.head);
    setVec4(*this, "uFace", s.face);
    setFloat(*this, "uHasFace", s.hasFace ? 1.f : 0.f);
    setFloat(*this, "uHasPerson", s.hasPerson ? 1.f : 0.f);
    setFloat(*this, "uPerson", c.personMask ? 1.f : 0.f);
    setFloat(*this, "uBeat", c.barPhase);
    setFloat(*this, "uFrame", static_cast<float>(c.frame % kFrameCounterWrap));
    setVec3(*this, "uPLum", s.personLuma);
    setVec3(*this, "uFLum", s.frameLuma);
}

bool PassEffect::init() {
    if (!ensureVertexArray(vertexArray_)) return false;
    const std::string source = fragmentSource();
    if (!program_.link(kFullscreenVS, source.c_str(), kEffectDef.name)) return false;
    return onInit();
}

std::string PassEffect::fragmentSource() const { return buildEffectSource(body_); }

void PassEffect::deinit() {
    onDeinit();
    program_.release();
    releaseVertexArray(vertexArray_);
}

void PassEffect::render(const FrameContext& context) {
    onBeforeRender(context);
    glBindFramebuffer(GL_FRAMEBUFFER, context.targetFramebuffer);
    glViewport(0, 0, context.width, context.height);
    glDisable(GL_BLEND);
    program_.applyFrame(context, kEffectDef.paramCount);
    onUniforms(context, program_);
    drawFullscreenTriangle(vertexArray_);
}

}  // namespace fx

