// The analyser's worker thread: waits for a handed-over read-back, runs the
// person segmenter (and the face detector on the crop), post-processes, and
// publishes the mask and record under the analyser's lock. Never touches GL.
#include <atomic>
#include <exception>

#include "plugin/log_queue.h"
#include "subject/frame_analysis.h"
#include "subject/subject.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace fx {
namespace {

// Set once, never cleared: shared by the analysers of every instance.
std::atomic<bool> libraryPinned{false};
std::atomic<bool> exceptionReported{false};

// Keeps the module holding this code loaded until the process ends, so a
// worker that outlives the host's unload of the plugin still has its code.
// The outcome is not checked: without a pin the joins in deinit and the
// destructor are what keeps workers from outliving the code.
void pinLibrary() {
    if (libraryPinned.exchange(true)) return;
#if defined(_WIN32)
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&pinLibrary), &module);
#else
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&pinLibrary), &info) != 0 && info.dli_fname != nullptr) {
        // The handle is deliberately never closed: together with NODELETE it
        // keeps the module mapped.
        (void)dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
#endif
}

}  // namespace

void Subject::startWorker() {
    pinLibrary();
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
