// One analysis thread and its hand-off with the rendering thread, shared by
// every analyser (subject, depth). The rendering thread hands over at most one
// frame at a time, only while the worker is idle; the worker takes it over by
// exchange, analyses it without the lock and publishes its result under it.
// Large buffers move by exchange inside the callbacks, never by copy.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "fx/gl_resources.h"
#include "fx/log.h"

namespace fx {

// The name every analysis thread carries (where the system names threads; at
// most 15 characters).
inline constexpr const char* kWorkerThreadName = "pinprint-worker";

class AnalysisWorker {
public:
    // How one analyser reports its thread's troubles. The texts are logged as
    // they stand.
    struct Policy {
        LogLine cannotStart;            // the system refused a thread (rendering thread)
        LogLine failed;                 // an analysis threw (worker thread)
        std::atomic<bool>* reportOnce;  // set: `failed` is logged once while it stays set; null: every time
    };

    explicit AnalysisWorker(const Policy& policy) : policy_(policy) {}
    AnalysisWorker(const AnalysisWorker&) = delete;
    AnalysisWorker& operator=(const AnalysisWorker&) = delete;
    // The owner stops the thread first, since the body runs on the owner;
    // this is only the last guard against destroying a running thread.
    ~AnalysisWorker() { stop(); }

    // ---- rendering thread

    // Pins the library (once per process: the host may unload the plugin
    // while the thread still runs), then starts a thread that runs `body`
    // inside `guard`: an exception that escapes the body is reported, marks
    // the worker idle and ends the thread (its handle stays until `stop`).
    // When no thread can be had, logs `cannotStart` and stays not started.
    void start(std::function<void()> body);
    // Asks the thread to end, wakes it and joins it; a frame in analysis is
    // finished first. Clears the three flags, so a frame handed over but not
    // taken is discarded. Harmless when no thread was started.
    void stop();
    bool joinable() const { return thread.joinable(); }

    // Neither a frame waits nor one is being analysed.
    bool idle();
    // A handed-over frame waits for the worker to take it.
    bool frameWaiting();
    // When idle: fill() under the lock fills the owner's hand-off, the frame
    // becomes pending and the worker is woken. False, without calling fill,
    // while the worker is occupied. An exception from fill leaves nothing
    // pending and passes on.
    template <class Fill>
    bool handOver(Fill&& fill) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (framePending || busy) return false;
            fill();
            framePending = true;
        }
        wake.notify_one();
        return true;
    }

    // ---- worker thread

    // Waits for a frame or the stop request. On stop returns false; else
    // take() runs under the lock (it exchanges the hand-off buffer), and the
    // worker is busy until `finishFrame`.
    template <class Take>
    bool waitForFrame(Take&& take) {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [this] { return stopRequested || framePending; });
        if (stopRequested) return false;
        take();
        framePending = false;
        busy = true;
        return true;
    }
    // publish() under the lock, then the worker is idle again.
    template <class Publish>
    void finishFrame(Publish&& publish) {
        std::lock_guard<std::mutex> lock(mutex);
        publish();
        busy = false;
    }
    void finishFrame() {
        finishFrame([] {});
    }
    // Runs `analyse`; an exception is reported by the policy and swallowed.
    // True when `analyse` returned normally.
    template <class Analyse>
    bool guard(Analyse&& analyse) noexcept {
        try {
            analyse();
            return true;
        } catch (...) {
            reportFailure();
            return false;
        }
    }

    // ---- either thread

    // f() under the lock, for the owner's other shared fields.
    template <class F>
    decltype(auto) locked(F&& f) {
        std::lock_guard<std::mutex> lock(mutex);
        return f();
    }

    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by `mutex`:
    bool stopRequested = false;
    bool framePending = false;  // the owner's hand-off holds a frame not yet taken
    bool busy = false;          // the worker is analysing a frame

    // Called right before the thread is created; tests throw from it to
    // stand for a system that refuses a new thread.
    void (*beforeStart)() = nullptr;

private:
    void reportFailure() noexcept;

    const Policy& policy_;
};

// Rendering thread, once per frame and record: when `readback` has completed
// and the worker is idle, maps its first `bytes` and lets fill(pixels) copy
// them into the owner's hand-off under the worker's lock, then wakes the
// worker. A completed read-back the worker cannot take now is dropped; one
// still in flight is left for a later frame. True when handed over.
template <class Fill>
bool handOverReadback(Readback& readback, AnalysisWorker& worker, size_t bytes, Fill&& fill) {
    if (!readback.poll()) return false;
    if (!worker.idle()) {
        readback.drop();
        return false;
    }
    bool handed = false;
    readback.copyOut(bytes, [&](std::span<const uint8_t> pixels) { handed = worker.handOver([&] { fill(pixels); }); });
    return handed;
}

}  // namespace fx
