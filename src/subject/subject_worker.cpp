// The analyser's worker thread: waits for a handed-over read-back, runs the
// person segmenter (and the face detector on the crop), post-processes, and
// publishes the mask and record under the analyser's lock. Never touches GL.
#include <atomic>
#include <exception>

#include "plugin/log_queue.h"
#include "plugin/module_pin.h"
#include "subject/frame_analysis.h"
#include "subject/subject.h"

namespace fx {
namespace {

// Set once, never cleared: shared by the analysers of every instance.
std::atomic<bool> exceptionReported{false};

}  // namespace

void Subject::startWorker() {
    // Before the first worker of the process: the host may unload the plugin
    // while a worker still runs, and the worker must keep its code.
    pinModuleOnce();
    try {
        worker = std::thread(&Subject::workerMain, this);
    } catch (const std::exception&) {
        logMessage("cannot start analysis thread");
    }
}

void Subject::stopWorker() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopRequested = true;
    }
    wake.notify_all();
    if (worker.joinable()) worker.join();
    // The thread is gone (or never was): the flags need no lock now.
    workerBusy = false;
    stopRequested = false;
    framePending = false;
}

bool Subject::workerIdle() {
    std::lock_guard<std::mutex> lock(mutex);
    return !framePending && !workerBusy;
}

bool Subject::frameWaiting() {
    std::lock_guard<std::mutex> lock(mutex);
    return framePending;
}

void Subject::handOver(std::span<const uint8_t> pixels, int32_t width, int32_t height, bool faceCrop,
                       const std::array<float, 4>& roi) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        handoff.pixels.assign(pixels.begin(), pixels.end());
        handoff.width = width;
        handoff.height = height;
        handoff.faceCrop = faceCrop;
        handoff.roi = roi;
        framePending = true;
    }
    wake.notify_one();
}

bool Subject::prepareSubmission(float aspect) {
    std::lock_guard<std::mutex> lock(mutex);
    frameAspect = aspect;
    return !framePending && !workerBusy;
}

std::array<float, 4> Subject::nextFaceRegion() {
    std::lock_guard<std::mutex> lock(mutex);
    return faceRoi;
}

void Subject::workerMain() {
    // Built at thread start, freed when the thread ends: nets load lazily on
    // their first frame, so a fresh thread starts without a previous mask.
    FrameAnalysis analysis;
    for (;;) {
        int32_t width = 0;
        int32_t height = 0;
        bool faceCrop = false;
        std::array<float, 4> roi{};
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return stopRequested || framePending; });
            if (stopRequested) return;
            analysis.framePixels.swap(handoff.pixels);
            width = handoff.width;
            height = handoff.height;
            faceCrop = handoff.faceCrop;
            roi = handoff.roi;
            framePending = false;
            workerBusy = true;
        }

        bool analysed = false;
        SubjectResult frameResult;
        try {
            frameResult = analysis.analyse(width, height, faceCrop, roi);
            analysed = true;
        } catch (...) {
            if (!exceptionReported.exchange(true)) logMessage("analysis frame skipped (exception)");
        }

        if (analysed) {
            std::lock_guard<std::mutex> lock(mutex);
            publishedMask.swap(analysis.maskBytes);  // keeps the old buffer for the next frame
            publishedWidth = width;
            publishedHeight = height;
            ++resultSerial;
            published = frameResult;
            if (frameResult.hasPerson) faceRoi = nextFaceRoi(frameResult, frameAspect);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            workerBusy = false;
        }
    }
}

}  // namespace fx
