// The analyser's worker thread: waits for a handed-over read-back, runs the
// person segmenter (and the face detector on the crop), post-processes, and
// publishes the mask and record under the analyser's lock. Never touches GL.
#include <atomic>
#include <new>

#include "fx/fault_injection.h"
#include "subject/frame_analysis.h"
#include "subject/subject.h"

namespace fx {
namespace {

// Set once, never cleared: shared by the analysers of every instance.
std::atomic<bool> exceptionReported{false};

}  // namespace

// A frame whose analysis throws is skipped and the thread goes on; the line
// is logged for the first such frame in the process only.
const AnalysisWorker::Policy Subject::kWorkerPolicy = {LogLine::kAnalysisThreadFailed, LogLine::kAnalysisFrameSkipped,
                                                       &exceptionReported};

void Subject::forgetSkippedFrameReport() { exceptionReported.store(false); }

void Subject::startWorker() {
    worker.start([this] { workerMain(); });
}

void Subject::stopWorker() { worker.stop(); }

bool Subject::workerIdle() { return worker.idle(); }

bool Subject::frameWaiting() { return worker.frameWaiting(); }

bool Subject::resultPending() {
    return worker.locked([&] {
        return worker.framePending || worker.busy || (resultSerial != consumedSerial && !publishedMask.empty());
    });
}

void Subject::handOver(std::span<const uint8_t> pixels, int32_t width, int32_t height, bool faceCrop,
                       const std::array<float, 4>& roi) {
    worker.handOver([&] { fillHandoff(pixels, {width, height, faceCrop, roi}); });
}

void Subject::fillHandoff(std::span<const uint8_t> pixels, const FrameLayout& frame) {
    handoff.pixels.assign(pixels.begin(), pixels.end());
    handoff.frame = frame;
}

bool Subject::prepareSubmission(float aspect) {
    return worker.locked([&] {
        frameAspect = aspect;
        return !worker.framePending && !worker.busy;
    });
}

std::array<float, 4> Subject::nextFaceRegion() {
    return worker.locked([&] { return faceRoi; });
}

void Subject::workerMain() {
    // Built at thread start, freed when the thread ends: nets load lazily on
    // their first frame, so a fresh thread starts without a previous mask.
    FrameAnalysis analysis;
    FrameLayout frame;
    while (worker.waitForFrame([&] {
        analysis.framePixels.swap(handoff.pixels);
        frame = handoff.frame;
    })) {
        SubjectResult frameResult;
        const bool analysed = worker.guard([&] {
            if (faults::take(faults::Fault::kWorkerException)) throw std::bad_alloc();
            frameResult = analysis.analyse(frame.width, frame.height, frame.faceCrop, frame.roi);
        });
        if (analysed) {
            worker.locked([&] {
                publishedMask.swap(analysis.maskBytes);  // keeps the old buffer for the next frame
                publishedWidth = frame.width;
                publishedHeight = frame.height;
                ++resultSerial;
                published = frameResult;
                if (frameResult.hasPerson) faceRoi = nextFaceRoi(frameResult, frameAspect);
            });
        }
        worker.finishFrame();
    }
}

}  // namespace fx
