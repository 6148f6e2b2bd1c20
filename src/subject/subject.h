// Finds the performer in the host's frames. Two halves share this object: the
// rendering thread downsamples and reads back frames, takes over results and
// renders the full-frame person mask the look samples (subject.cpp); the
// analysis thread runs the networks on handed-over frames and publishes a
// mask and a record (subject_worker.cpp). They meet only under the worker's
// lock (`worker.mutex`, taken through `worker.locked`).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fx/analysis_worker.h"
#include "fx/effect.h"
#include "fx/gl_resources.h"
#include "subject/frame_sizes.h"
#include "subject/postprocess.h"

namespace fx {

class Subject {
public:
    enum Mode : int32_t { kModeAuto = 0, kModeAiPerson = 1, kModeInputAlpha = 2, kModeWholeFrame = 3 };

    static constexpr int32_t kMaskMaxSide = 1280;   // texels on the mask's longer side
    static constexpr float kWideAspect = 1.3f;      // at or above: the wide analysis image

    Subject();
    Subject(const Subject&) = delete;
    Subject& operator=(const Subject&) = delete;
    ~Subject();

    bool init();
    // The fragment sources of the three passes, as init links them.
    static std::string downPassSource();
    static std::string refinePassSource();
    static std::string alphaPassSource();
    void update(uint32_t inputTexture, float maxU, float maxV, int32_t width, int32_t height, int32_t mode,
                float soft, bool faceAnalysis, double time, double deltaTime, uint32_t hostFramebuffer);
    void deinit();

    // Mask size for a frame: the frame's aspect, longer side capped.
    static void maskSize(int32_t width, int32_t height, int32_t& mw, int32_t& mh);

    RenderTarget maskTarget;
    // The masks of the other sizes a host draws the clip at (a preview and an
    // output, a clip and its composition, in turn every frame), the one drawn
    // last first: swapped in instead of made again. At most these and
    // maskTarget exist; a size beyond them takes the one drawn longest ago.
    static constexpr size_t kSpareMaskTargets = 3;
    std::array<RenderTarget, kSpareMaskTargets> spareMaskTargets;
    Texture whiteMask;
    SubjectResult result;

    // ---- analysis thread and its hand-off (the thread body lives in
    // subject_worker.cpp). Called on the rendering thread.

    // Starts the analysis thread; logs and leaves it not started when the
    // system refuses a thread. Pins the library once per process first.
    void startWorker();
    // Asks the thread to end, lets it finish the frame it is on and joins it.
    // A frame handed over but not yet taken is discarded.
    void stopWorker();
    bool workerRunning() const { return worker.joinable(); }

    // ---- test seams and read-only views of the rendering-thread state.

    static constexpr int kRingSize = 3;
    // Installs the read-back seams of every ring slot (see fx::Readback); the
    // seams get the slot index (0 to 2). They survive deinit and init.
    void setFencePoll(Readback::FencePoll poll, void* context);
    void setMapFails(Readback::MapFails fails, void* context);
    // Whether ring slot `slot` holds a read-back not yet polled complete.
    bool slotInFlight(int slot) const {
        return ring[static_cast<size_t>(slot)].readback.state == Readback::State::InFlight;
    }
    // Process time (seconds) of the last submission; -1 before the first since init.
    double lastSubmission() const { return lastSubmitTime; }
    // A result was taken over since init.
    bool hasTakenOverResult() const { return hasResult; }
    // Results taken over since this object was made (a long run counts the
    // masks that still arrive).
    uint64_t resultsTakenOver() const { return takenOverCount; }
    // The texture the worker's mask is uploaded into; no name when it could not be made.
    const Texture& workerMask() const { return lowMask; }
    // The target the last submission downsampled the whole frame into.
    const RenderTarget& analysisImage() const { return analysisTarget; }
    // The line of a skipped frame is logged once per process; tests that
    // expect it again in the same process (a repeated run) start with this.
    static void forgetSkippedFrameReport();

    // True when the worker neither holds nor waits for a frame: only then may
    // a read-back be handed over.
    bool workerIdle();
    // True while a handed-over frame waits for the worker to take it.
    bool frameWaiting();
    // True while a result may still arrive without a new read-back: a frame
    // is handed over or in analysis, or a published result waits to be taken
    // over.
    bool resultPending();
    // Copies a read-back into the hand-off (reusing its capacity) and wakes the
    // worker, when it is idle (else nothing happens). `pixels` holds the
    // width x height RGBA8 image, rows bottom-up, followed by the 128 x 128
    // face crop when `faceCrop`.
    void handOver(std::span<const uint8_t> pixels, int32_t width, int32_t height, bool faceCrop,
                  const std::array<float, 4>& roi);
    // Under the lock: whether a frame may be submitted now, and the frame
    // aspect (width / height) the worker uses for the next face crop.
    bool prepareSubmission(float aspect);
    // The region of the next face crop (x0, y0, w, h in frame uv).
    std::array<float, 4> nextFaceRegion();
    // Takes over the newest published result when `seenSerial` is behind:
    // copies the record into `out`, advances `seenSerial` and calls
    // upload(bytes, width, height) with the mask bytes (rows bottom-up). The
    // mask buffer is taken out under the lock by exchange and uploaded after
    // it, so the worker is never held up by GL; it goes back by exchange
    // unless the worker has published a newer one meanwhile. Returns false
    // when there is nothing new.
    template <class Upload>
    bool takePublished(uint64_t& seenSerial, SubjectResult& out, Upload&& upload) {
        int32_t width = 0;
        int32_t height = 0;
        uint64_t serial = 0;
        const bool fresh = worker.locked([&] {
            if (resultSerial == seenSerial || publishedMask.empty()) return false;
            serial = seenSerial = resultSerial;
            takenMask.swap(publishedMask);
            width = publishedWidth;
            height = publishedHeight;
            out = published;
            return true;
        });
        if (!fresh) return false;
        upload(takenMask.data(), width, height);
        worker.locked([&] {
            if (resultSerial == serial) takenMask.swap(publishedMask);
        });
        return true;
    }

private:
    // What one read-back holds: the width x height analysis image (RGBA8,
    // rows bottom-up), followed by the 128 x 128 face crop of frame region
    // `roi` (x0, y0, w, h in uv) when `faceCrop`.
    struct FrameLayout {
        int32_t width = 0;
        int32_t height = 0;
        bool faceCrop = false;
        std::array<float, 4> roi{};
        size_t bytes() const {
            return size_t(width) * size_t(height) * 4 + (faceCrop ? size_t{kFaceCropSize} * kFaceCropSize * 4 : 0);
        }
    };
    // One pixel-pack buffer of the read-back ring and what it holds.
    struct ReadbackSlot {
        Readback readback;
        FrameLayout frame;
    };
    // Largest read-back: a 256 x 256 image and a 128 x 128 crop, RGBA8.
    static constexpr size_t kPackBufferBytes =
        size_t{kAnalysisWidth} * kAnalysisSquareHeight * 4 + size_t{kFaceCropSize} * kFaceCropSize * 4;
    static constexpr double kSubmitInterval = 1.0 / 30.0;  // seconds

    void pollReadbacks();
    void submit(ReadbackSlot& slot, bool crop, uint32_t inputTexture, float maxU, float maxV,
                double time, uint32_t hostFramebuffer);
    void takeOverResult();
    // Under the worker's lock: the hand-off takes a copy of the pixels.
    void fillHandoff(std::span<const uint8_t> pixels, const FrameLayout& frame);

    struct Handoff {
        std::vector<uint8_t> pixels;
        FrameLayout frame;
    };

    void workerMain();

    // The analysis thread, its lock (`worker.mutex`), its wake-up and the
    // hand-off flags (`worker.framePending`, `worker.busy`).
    static const AnalysisWorker::Policy kWorkerPolicy;
    AnalysisWorker worker{kWorkerPolicy};
    // Shared with the analysis thread; every access under `worker.mutex`.
    Handoff handoff;
    std::vector<uint8_t> publishedMask;  // one byte per analysis pixel, rows bottom-up
    int32_t publishedWidth = 0;
    int32_t publishedHeight = 0;
    SubjectResult published;
    uint64_t resultSerial = 0;
    std::array<float, 4> faceRoi = {0.35f, 0.55f, 0.3f, 0.3f};
    float frameAspect = 16.0f / 9.0f;
    // Rendering thread: the mask buffer taken out of `publishedMask` for the
    // upload; trades capacity with the worker's buffers.
    std::vector<uint8_t> takenMask;

    void releaseMaskTargets();
    void renderMask(bool useAlpha, uint32_t inputTexture, float maxU, float maxV, int32_t mw, int32_t mh,
                    float soft, uint32_t hostFramebuffer);

    Program downProgram;
    Program refineProgram;
    Program alphaProgram;
    uint32_t vertexArray = 0;
    Texture lowMask;
    RenderTarget analysisTarget;
    // Of the other analysis shape, kept for when the sizes a host draws at
    // change which shape the analysis is made at: results made before the
    // change still arrive after it.
    Texture spareLowMask;
    RenderTarget spareAnalysisTarget;
    FrameSizes sizesDrawn;
    RenderTarget faceTarget;
    std::array<ReadbackSlot, kRingSize> ring{};
    double lastSubmitTime = -1.0;
    int32_t analysisWidth = kAnalysisWidth;
    int32_t analysisHeight = kAnalysisWideHeight;
    bool initialised = false;
    bool hasResult = false;
    uint64_t consumedSerial = 0;
    uint64_t takenOverCount = 0;
    SubjectResult latest;
};

}  // namespace fx
