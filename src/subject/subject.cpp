#include "subject/subject.h"

#include <algorithm>

#include "fx/gl.h"
#include "fx/glsl.h"
#include "subject/subject_passes.h"

namespace fx {
namespace {

const uint8_t kWhite = 255;

bool linkPass(Program& program, const char* pass, const char* name) {
    return program.link(kFullscreenVS, buildPassSource(pass).c_str(), name);
}

}  // namespace

Subject::~Subject() = default;

void Subject::maskSize(int32_t width, int32_t height, int32_t& mw, int32_t& mh) {
    if (height > width)
        mw = std::min(width, static_cast<int32_t>(int64_t{width} * kMaskMaxSide / std::max(height, 1)));
    else
        mw = std::min(width, kMaskMaxSide);
    mw = std::max(mw, 1);
    mh = std::max(1, static_cast<int32_t>(int64_t{height} * mw / std::max(width, 1)));
}

bool Subject::init() {
    initialised = false;
    if (!ensureVertexArray(vertexArray)) return false;
    if (!linkPass(downProgram, kSubjectDownPass, "subject-down")) return false;
    if (!linkPass(refineProgram, kSubjectRefinePass, "subject-refine")) return false;
    if (!linkPass(alphaProgram, kSubjectAlphaPass, "subject-alpha")) return false;
    whiteMask.create(1, 1, GL_R8, true, false, &kWhite);
    lowMask.create(kAnalysisWidth, kAnalysisWideHeight, GL_R8, true, false, nullptr);
    initialised = true;
    return true;
}

void Subject::update(uint32_t inputTexture, float maxU, float maxV, int32_t width, int32_t height, int32_t mode,
                     float soft, bool /*faceAnalysis*/, double /*time*/, double /*deltaTime*/,
                     uint32_t hostFramebuffer) {
    if (!initialised) return;
    int32_t mw = 0;
    int32_t mh = 0;
    maskSize(width, height, mw, mh);
    if (mode == kModeWholeFrame) {
        maskTarget.release();
        result.hasPerson = false;
        return;
    }
    const bool useAlpha = mode == kModeInputAlpha || (mode == kModeAuto && hasResult && result.hasAlpha);
    renderMask(useAlpha, inputTexture, maxU, maxV, mw, mh, soft, hostFramebuffer);
}

void Subject::renderMask(bool useAlpha, uint32_t inputTexture, float maxU, float maxV, int32_t mw, int32_t mh,
                         float soft, uint32_t hostFramebuffer) {
    if (!maskTarget.ensure(mw, mh, GL_R8, true, false)) {
        glBindFramebuffer(GL_FRAMEBUFFER, hostFramebuffer);
        return;
    }
    maskTarget.bind(hostFramebuffer);
    glViewport(0, 0, mw, mh);
    glDisable(GL_BLEND);
    if (useAlpha) {
        glUseProgram(alphaProgram.id);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, inputTexture);
        if (const int32_t at = alphaProgram.uniform("uIn"); at >= 0) glUniform1i(at, 0);
        if (const int32_t at = alphaProgram.uniform("uMax"); at >= 0) glUniform2f(at, maxU, maxV);
        drawFullscreenTriangle(vertexArray);
    } else if (hasResult) {
        glUseProgram(refineProgram.id);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, lowMask.id);
        if (const int32_t at = refineProgram.uniform("uMask"); at >= 0) glUniform1i(at, 0);
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, inputTexture);
        if (const int32_t at = refineProgram.uniform("uIn"); at >= 0) glUniform1i(at, 1);
        if (const int32_t at = refineProgram.uniform("uMax"); at >= 0) glUniform2f(at, maxU, maxV);
        if (const int32_t at = refineProgram.uniform("uMaskSize"); at >= 0)
            glUniform2f(at, static_cast<float>(lowMask.width), static_cast<float>(lowMask.height));
        if (const int32_t at = refineProgram.uniform("uSoft"); at >= 0) glUniform1f(at, soft);
        drawFullscreenTriangle(vertexArray);
    } else {
        // No analysis has arrived yet: no person anywhere.
        glClearColor(0.f, 0.f, 0.f, 0.f);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, 0);
    glUseProgram(0);
    glBindFramebuffer(GL_FRAMEBUFFER, hostFramebuffer);
}

void Subject::deinit() {
    maskTarget.release();
    lowMask.release();
    whiteMask.release();
    downProgram.release();
    refineProgram.release();
    alphaProgram.release();
    releaseVertexArray(vertexArray);
    initialised = false;
    hasResult = false;
}

}  // namespace fx
