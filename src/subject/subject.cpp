#include "subject/subject.h"

#include <algorithm>
#include <span>

#include "fx/gl.h"
#include "fx/glsl.h"
#include "subject/postprocess.h"
#include "subject/subject_passes.h"

namespace fx {
namespace {

const uint8_t kWhite = 255;

bool linkPass(Program& program, const char* pass, const char* name) {
    return program.link(kFullscreenVS, buildPassSource(pass).c_str(), name);
}

}  // namespace

Subject::~Subject() {
    // No GL here: only the thread is stopped; the GL objects went in deinit.
    stopWorker();
}

bool Subject::pollFenceNow(void*, int, void* fence) {
    const GLenum state = glClientWaitSync(static_cast<GLsync>(fence), 0, 0);
    return state == GL_ALREADY_SIGNALED || state == GL_CONDITION_SATISFIED;
}

void Subject::maskSize(int32_t width, int32_t height, int32_t& mw, int32_t& mh) {
    if (height > width)
        mw = std::min(width, static_cast<int32_t>(int64_t{width} * kMaskMaxSide / std::max(height, 1)));
    else
        mw = std::min(width, kMaskMaxSide);
    mw = std::max(mw, 1);
    // A frame more than kMaskMaxSide times taller than wide keeps mw at 1, so
    // the height needs the cap of its own (a host may send any viewport).
    mh = std::clamp(static_cast<int32_t>(int64_t{height} * mw / std::max(width, 1)), 1, kMaskMaxSide);
}

bool Subject::init() {
    initialised = false;
    if (!ensureVertexArray(vertexArray)) return false;
    if (!linkPass(downProgram, kSubjectDownPass, "subject-down")) return false;
    if (!linkPass(refineProgram, kSubjectRefinePass, "subject-refine")) return false;
    if (!linkPass(alphaProgram, kSubjectAlphaPass, "subject-alpha")) return false;
    // The outcome of the textures and buffers below does not fail the set-up:
    // a missing one only means no mask or no analysis later.
    whiteMask.create(1, 1, GL_R8, true, false, &kWhite);
    lowMask.create(kAnalysisWidth, kAnalysisWideHeight, GL_R8, true, false, nullptr);
    releaseRing();
    for (ReadbackSlot& slot : ring) {
        glGenBuffers(1, &slot.packBuffer);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, slot.packBuffer);
        glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(kPackBufferBytes), nullptr, GL_STREAM_READ);
        slot.fence = nullptr;
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    initialised = true;
    lastSubmitTime = -1.0;
    return true;
}

void Subject::update(uint32_t inputTexture, float maxU, float maxV, int32_t width, int32_t height, int32_t mode,
                     float soft, bool faceAnalysis, double time, double deltaTime, uint32_t hostFramebuffer) {
    if (!initialised) return;
    int32_t mw = 0;
    int32_t mh = 0;
    maskSize(width, height, mw, mh);
    if (mode == kModeWholeFrame) {
        maskTarget.release();
        result.hasPerson = false;
        return;
    }
    if (!workerRunning()) startWorker();  // logs its failure; retried next frame

    const float aspect = static_cast<float>(width) / static_cast<float>(std::max(height, 1));
    analysisWidth = kAnalysisWidth;
    analysisHeight = aspect >= kWideAspect ? kAnalysisWideHeight : kAnalysisSquareHeight;

    pollReadbacks();

    const bool canSubmit = prepareSubmission(aspect);
    ReadbackSlot* freeSlot = nullptr;
    for (ReadbackSlot& slot : ring) {
        if (!slot.fence) {
            freeSlot = &slot;
            break;
        }
    }
    // At most one submission per 1/30 s; a clock that went back allows one at once.
    const bool due = lastSubmitTime < 0.0 || time - lastSubmitTime >= kSubmitInterval || lastSubmitTime > time;
    const bool tracking = faceAnalysis && hasResult && result.hasPerson;
    if (freeSlot && mode != kModeInputAlpha && canSubmit && due)
        submit(*freeSlot, tracking, inputTexture, maxU, maxV, time, hostFramebuffer);
    else if (tracking)
        faceTarget.ensure(kFaceCropSize, kFaceCropSize, GL_RGBA8, true, false);

    takeOverResult();
    if (hasResult) smoothResultOverTime(result, latest, deltaTime);

    const bool useAlpha = mode == kModeInputAlpha || (mode == kModeAuto && hasResult && result.hasAlpha);
    renderMask(useAlpha, inputTexture, maxU, maxV, mw, mh, soft, hostFramebuffer);
}

// Hands at most one completed read-back per frame to an idle worker; later
// completed ones in the same poll, and any while the worker is occupied, are
// dropped. Never waits for the GPU.
void Subject::pollReadbacks() {
    for (int i = 0; i < kRingSize; ++i) {
        ReadbackSlot& slot = ring[static_cast<size_t>(i)];
        if (!slot.fence) continue;
        if (!fencePoll(fencePollContext, i, slot.fence)) continue;  // not yet: a later frame looks again
        glDeleteSync(static_cast<GLsync>(slot.fence));
        slot.fence = nullptr;
        if (!workerIdle()) continue;

        const size_t bytes = size_t(slot.width) * size_t(slot.height) * 4 +
                             (slot.faceCrop ? size_t{kFaceCropSize} * kFaceCropSize * 4 : 0);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, slot.packBuffer);
        const void* mapped = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(bytes), GL_MAP_READ_BIT);
        if (mapped) {
            try {
                handOver(std::span<const uint8_t>(static_cast<const uint8_t*>(mapped), bytes), slot.width,
                         slot.height, slot.faceCrop, slot.roi);
            } catch (...) {
                // Out of memory for the hand-off copy: the frame is lost, the
                // buffer must not stay mapped for the next read-back.
                glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
                glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
                throw;
            }
            glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
        }
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    }
}

void Subject::submit(ReadbackSlot& slot, bool crop, uint32_t inputTexture, float maxU, float maxV, double time,
                     uint32_t hostFramebuffer) {
    if (crop && !faceTarget.ensure(kFaceCropSize, kFaceCropSize, GL_RGBA8, true, false)) return;
    if (!analysisTarget.ensure(analysisWidth, analysisHeight, GL_RGBA8, true, false)) return;
    lastSubmitTime = time;

    glDisable(GL_BLEND);
    glUseProgram(downProgram.id);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, inputTexture);
    if (const int32_t at = downProgram.uniform("uIn"); at >= 0) glUniform1i(at, 0);
    if (const int32_t at = downProgram.uniform("uMax"); at >= 0) glUniform2f(at, maxU, maxV);
    const int32_t roiAt = downProgram.uniform("uRoi");
    const int32_t stepAt = downProgram.uniform("uStep");

    // The person image: the whole frame.
    analysisTarget.bind(hostFramebuffer);
    glViewport(0, 0, analysisWidth, analysisHeight);
    if (roiAt >= 0) glUniform4f(roiAt, 0.f, 0.f, 1.f, 1.f);
    if (stepAt >= 0)
        glUniform2f(stepAt, 1.f / static_cast<float>(analysisWidth), 1.f / static_cast<float>(analysisHeight));
    drawFullscreenTriangle(vertexArray);

    // The face crop: the region the worker chose from the last result.
    const std::array<float, 4> roi = nextFaceRegion();
    if (crop) {
        faceTarget.bind(hostFramebuffer);
        glViewport(0, 0, kFaceCropSize, kFaceCropSize);
        if (roiAt >= 0) glUniform4f(roiAt, roi[0], roi[1], roi[2], roi[3]);
        if (stepAt >= 0)
            glUniform2f(stepAt, roi[2] / static_cast<float>(kFaceCropSize), roi[3] / static_cast<float>(kFaceCropSize));
        drawFullscreenTriangle(vertexArray);
    }

    // Asynchronous read-back into the slot's buffer; rows come bottom-up.
    beginReadback(slot.packBuffer);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, analysisTarget.fbo);
    glReadPixels(0, 0, analysisWidth, analysisHeight, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    if (crop) {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, faceTarget.fbo);
        const size_t offset = size_t(analysisWidth) * size_t(analysisHeight) * 4;
        glReadPixels(0, 0, kFaceCropSize, kFaceCropSize, GL_RGBA, GL_UNSIGNED_BYTE,
                     reinterpret_cast<void*>(offset));
    }
    endReadback();

    slot.fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    // Later polls wait with timeout 0 and no flush flag: make sure the fence
    // reaches the GPU even on a host that never flushes between frames.
    glFlush();
    slot.width = analysisWidth;
    slot.height = analysisHeight;
    slot.faceCrop = crop;
    slot.roi = roi;
}

void Subject::takeOverResult() {
    SubjectResult taken;
    const bool fresh = takePublished(consumedSerial, taken, [this](const uint8_t* bytes, int32_t w, int32_t h) {
        // Under the analyser's lock: the worker exchanges this buffer when it
        // publishes next.
        if (lowMask.width != w || lowMask.height != h) lowMask.create(w, h, GL_R8, true, false, nullptr);
        glBindTexture(GL_TEXTURE_2D, lowMask.id);
        beginUpload();
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RED, GL_UNSIGNED_BYTE, bytes);
        endUpload();
        glBindTexture(GL_TEXTURE_2D, 0);
    });
    if (!fresh) return;
    result.hasPerson = taken.hasPerson;
    if (!hasResult) {
        result = taken;  // the first result since init is not smoothed
    } else {
        result.hasFace = taken.hasFace;
        result.faceScore = taken.faceScore;
        result.coverage = taken.coverage;
        result.maskChange = taken.maskChange;
        result.hasAlpha = taken.hasAlpha;
    }
    latest = taken;
    hasResult = true;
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

void Subject::releaseRing() {
    for (ReadbackSlot& slot : ring) {
        if (slot.fence) glDeleteSync(static_cast<GLsync>(slot.fence));
        slot.fence = nullptr;
    }
    if (ring[0].packBuffer) {
        for (ReadbackSlot& slot : ring) {
            glDeleteBuffers(1, &slot.packBuffer);
            slot.packBuffer = 0;
        }
    }
}

void Subject::deinit() {
    stopWorker();  // the worker finishes the frame it is on first
    releaseRing();
    analysisTarget.release();
    faceTarget.release();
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
