// Diagnostic lines for the host. The host's callback may only run on its
// rendering thread: lines produced there are delivered at once, lines from
// worker threads wait (bounded) until the rendering thread next flushes.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fx/log.h"
#include "plugin/ffgl_abi.h"

namespace fx {

class LogQueue {
public:
    static constexpr size_t kMaxQueued = 32;      // lines waiting at most
    static constexpr size_t kMaxLineLength = 2047;

    void setCallback(ffgl::LogCallback callback) { callback_.store(callback, std::memory_order_release); }
    // Delivers or queues one finished line; never throws.
    void post(const char* line) noexcept;
    // Marks the caller as the rendering thread and delivers waiting lines.
    void flush();

private:
    void deliver(const char* line) const;

    std::atomic<ffgl::LogCallback> callback_{nullptr};
    std::atomic<std::thread::id> renderThread_{};
    std::mutex lock_;
    std::vector<std::string> lines_;
    std::atomic<bool> pending_{false};
};

// The process-wide queue the host's callback is installed on.
LogQueue& processLog();

// Marks the caller as the rendering thread and delivers the waiting lines
// (the producer, fx::logMessage, is in fx/log.h).
void flushLog();

}  // namespace fx
