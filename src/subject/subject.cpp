#include "subject/subject.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "fx/gl.h"
#include "fx/glsl.h"
#include "subject/postprocess.h"
#include "subject/subject_passes.h"

namespace fx {
namespace {

const uint8_t kWhite = 255;

bool hasSize(const Texture& t, int32_t w, int32_t h) { return t.id && t.width == w && t.height == h; }
bool hasSize(const RenderTarget& t, int32_t w, int32_t h) { return t.fbo && hasSize(t.color, w, h); }
bool isEmpty(const Texture& t) { return t.id == 0; }
bool isEmpty(const RenderTarget& t) { return t.fbo == 0; }

// Makes `current` the kept record of w x h when there is one, and keeps the
// others in `kept` in the order they were last current, latest first. Without
// one, `current` becomes an empty record or the one current longest ago, for
// the caller to make at the new size. No GL call.
template <class Record>
void bringForward(Record& current, std::span<Record> kept, int32_t w, int32_t h) {
    if (hasSize(current, w, h) || kept.empty()) return;
    size_t taken = kept.size() - 1;
    for (size_t i = 0; i < kept.size(); ++i)
        if (hasSize(kept[i], w, h)) {
            taken = i;
            break;
        }
    if (!hasSize(kept[taken], w, h))
        for (size_t i = 0; i < kept.size(); ++i)
            if (isEmpty(kept[i])) {
                taken = i;
                break;
            }
    Record record = std::move(kept[taken]);
    std::move_backward(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(taken),
                       kept.begin() + static_cast<std::ptrdiff_t>(taken) + 1);
    kept[0] = std::move(current);
    current = std::move(record);
}

}  // namespace

std::string Subject::downPassSource() {
    return buildPassSource((std::string(kBoxDownsampleGlsl) + kSubjectDownPass).c_str());
}
std::string Subject::refinePassSource() { return buildPassSource(kSubjectRefinePass); }
std::string Subject::alphaPassSource() { return buildPassSource(kSubjectAlphaPass); }

Subject::Subject() {
    for (int i = 0; i < kRingSize; ++i) ring[static_cast<size_t>(i)].readback.index = i;
}

Subject::~Subject() {
    // No GL here: only the thread is stopped; the GL objects went in deinit.
    stopWorker();
}

void Subject::setFencePoll(Readback::FencePoll poll, void* context) {
    for (ReadbackSlot& slot : ring) {
        slot.readback.fencePoll = poll;
        slot.readback.fencePollContext = context;
    }
}

void Subject::setMapFails(Readback::MapFails fails, void* context) {
    for (ReadbackSlot& slot : ring) {
        slot.readback.mapFails = fails;
        slot.readback.mapFailsContext = context;
    }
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
    if (!downProgram.link(kFullscreenVS, downPassSource().c_str(), "subject-down", kDownUniforms)) return false;
    if (!refineProgram.link(kFullscreenVS, refinePassSource().c_str(), "subject-refine", kRefineUniforms)) return false;
    if (!alphaProgram.link(kFullscreenVS, alphaPassSource().c_str(), "subject-alpha", kAlphaUniforms)) return false;
    // The outcome of the textures and buffers below does not fail the set-up:
    // a missing one only means no mask or no analysis later.
    whiteMask.create(1, 1, GL_R8, true, false, &kWhite);
    lowMask.create(kAnalysisWidth, kAnalysisWideHeight, GL_R8, true, false, nullptr);
    for (ReadbackSlot& slot : ring) slot.readback.create(kPackBufferBytes);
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
    // The analysis is made at the shape of the largest size the host draws
    // at, whatever this frame's size (FrameSizes).
    const float aspect = sizesDrawn.note(width, height);
    if (mode == kModeWholeFrame) {
        releaseMaskTargets();
        releaseAll(spareAnalysisTarget, spareLowMask);
        result.hasPerson = false;
        return;
    }
    if (!workerRunning()) startWorker();  // logs its failure; retried next frame

    analysisWidth = kAnalysisWidth;
    analysisHeight = aspect >= kWideAspect ? kAnalysisWideHeight : kAnalysisSquareHeight;

    pollReadbacks();

    const bool canSubmit = prepareSubmission(aspect);
    ReadbackSlot* freeSlot = nullptr;
    for (ReadbackSlot& slot : ring) {
        if (slot.readback.state == Readback::State::Idle) {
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
// dropped. Never waits for the GPU. (Once one is handed over the rest are
// dropped outright: a worker quick enough to finish it while this loop still
// runs must not be given a second, older frame in the same poll.)
void Subject::pollReadbacks() {
    bool handed = false;
    for (ReadbackSlot& slot : ring) {
        if (handed) {
            if (slot.readback.poll()) slot.readback.drop();
            continue;
        }
        handed = handOverReadback(slot.readback, worker, slot.frame.bytes(),
                                  [&](std::span<const uint8_t> pixels) { fillHandoff(pixels, slot.frame); });
    }
}

void Subject::submit(ReadbackSlot& slot, bool crop, uint32_t inputTexture, float maxU, float maxV, double time,
                     uint32_t hostFramebuffer) {
    if (crop && !faceTarget.ensure(kFaceCropSize, kFaceCropSize, GL_RGBA8, true, false)) return;
    bringForward(analysisTarget, std::span(&spareAnalysisTarget, 1), analysisWidth, analysisHeight);
    if (!analysisTarget.ensure(analysisWidth, analysisHeight, GL_RGBA8, true, false)) return;
    lastSubmitTime = time;

    glDisable(GL_BLEND);
    glUseProgram(downProgram.id);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, inputTexture);
    setUniform(downProgram.location(kDownIn), 0);
    setUniform(downProgram.location(kDownMax), maxU, maxV);
    const int32_t roiAt = downProgram.location(kDownRoi);
    const int32_t stepAt = downProgram.location(kDownStep);

    // The person image: the whole frame.
    analysisTarget.bind(hostFramebuffer);
    glViewport(0, 0, analysisWidth, analysisHeight);
    setUniform(roiAt, 0.f, 0.f, 1.f, 1.f);
    setUniform(stepAt, 1.f / static_cast<float>(analysisWidth), 1.f / static_cast<float>(analysisHeight));
    drawFullscreenTriangle(vertexArray);

    // The face crop: the region the worker chose from the last result.
    const std::array<float, 4> roi = nextFaceRegion();
    if (crop) {
        faceTarget.bind(hostFramebuffer);
        glViewport(0, 0, kFaceCropSize, kFaceCropSize);
        setUniform(roiAt, roi[0], roi[1], roi[2], roi[3]);
        setUniform(stepAt, roi[2] / static_cast<float>(kFaceCropSize), roi[3] / static_cast<float>(kFaceCropSize));
        drawFullscreenTriangle(vertexArray);
    }

    // Asynchronous read-back into the slot's buffer; rows come bottom-up.
    if (!slot.readback.begin()) return;  // no buffer: init could not make it
    glBindFramebuffer(GL_READ_FRAMEBUFFER, analysisTarget.fbo);
    glReadPixels(0, 0, analysisWidth, analysisHeight, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    if (crop) {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, faceTarget.fbo);
        const size_t offset = size_t(analysisWidth) * size_t(analysisHeight) * 4;
        glReadPixels(0, 0, kFaceCropSize, kFaceCropSize, GL_RGBA, GL_UNSIGNED_BYTE,
                     reinterpret_cast<void*>(offset));
    }
    slot.readback.finish();
    slot.frame = {analysisWidth, analysisHeight, crop, roi};
}

void Subject::takeOverResult() {
    SubjectResult taken;
    const bool fresh = takePublished(consumedSerial, taken, [this](const uint8_t* bytes, int32_t w, int32_t h) {
        // A texture that cannot be made leaves no name: nothing is uploaded
        // (texture 0 is no mask), and renderMask hands the effect whiteMask.
        bringForward(lowMask, std::span(&spareLowMask, 1), w, h);
        if (!hasSize(lowMask, w, h) && !lowMask.create(w, h, GL_R8, true, false, nullptr)) return;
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
    ++takenOverCount;
}

void Subject::renderMask(bool useAlpha, uint32_t inputTexture, float maxU, float maxV, int32_t mw, int32_t mh,
                         float soft, uint32_t hostFramebuffer) {
    // The worker's mask has no texture (it could not be made): refining it
    // would sample texture 0 and print nobody. Without a target the effect
    // gets whiteMask, everyone the person, as when the target itself is refused.
    if (!useAlpha && hasResult && lowMask.id == 0) {
        releaseMaskTargets();
        glBindFramebuffer(GL_FRAMEBUFFER, hostFramebuffer);
        return;
    }
    bringForward(maskTarget, std::span<RenderTarget>(spareMaskTargets), mw, mh);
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
        setUniform(alphaProgram.location(kAlphaIn), 0);
        setUniform(alphaProgram.location(kAlphaMax), maxU, maxV);
        drawFullscreenTriangle(vertexArray);
    } else if (hasResult) {
        glUseProgram(refineProgram.id);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, lowMask.id);
        setUniform(refineProgram.location(kRefineMask), 0);
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, inputTexture);
        setUniform(refineProgram.location(kRefineIn), 1);
        setUniform(refineProgram.location(kRefineMax), maxU, maxV);
        setUniform(refineProgram.location(kRefineMaskSize), static_cast<float>(lowMask.width),
                   static_cast<float>(lowMask.height));
        setUniform(refineProgram.location(kRefineSoft), soft);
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

// Every size's mask.
void Subject::releaseMaskTargets() {
    maskTarget.release();
    for (RenderTarget& t : spareMaskTargets) t.release();
}

void Subject::deinit() {
    stopWorker();  // the worker finishes the frame it is on first
    for (ReadbackSlot& slot : ring) slot.readback.release();
    releaseMaskTargets();
    releaseAll(analysisTarget, spareAnalysisTarget, faceTarget, lowMask, spareLowMask, whiteMask, downProgram,
               refineProgram, alphaProgram);
    releaseVertexArray(vertexArray);
    sizesDrawn.clear();
    initialised = false;
    hasResult = false;
}

}  // namespace fx
