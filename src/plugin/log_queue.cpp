/*
 * Carries log lines to the host's callback. logMessage formats a line and hands it to post, which
 * delivers it on the rendering thread and queues it elsewhere; flush names that thread and empties
 * the queue.
 */
#include "plugin/log_queue.h"

#include <cstdarg>
#include <cstdio>

namespace fx {

void LogQueue::deliver(const char* line) const {
    const ffgl::LogCallback callback = callback_.load(std::memory_order_acquire);
    if (line && callback) callback(line);
}

void LogQueue::post(const char* line) noexcept {
    // Before the first flush no running thread matches, so lines are queued.
    if (std::this_thread::get_id() == renderThread_.load(std::memory_order_acquire)) {
        deliver(line);
        return;
    }
    try {
        std::lock_guard<std::mutex> guard(lock_);
        // When 32 lines wait, the new one is dropped and the older ones stay.
        if (lines_.size() < kMaxQueued) lines_.emplace_back(line);
        pending_.store(true, std::memory_order_release);
    } catch (...) {
        // A line that cannot be queued is lost; logging never fails its caller.
    }
}

void LogQueue::flush() {
    renderThread_.exchange(std::this_thread::get_id(), std::memory_order_acq_rel);
    if (!pending_.load(std::memory_order_acquire)) return;
    std::vector<std::string> taken;
    {
        std::lock_guard<std::mutex> guard(lock_);
        taken.swap(lines_);
        // Cleared under the lock together with the swap, so a line posted afterwards sets it
        // again.
        pending_.store(false, std::memory_order_release);
    }
    for (const std::string& line : taken) deliver(line.c_str());
}

LogQueue& processLog() {
    static LogQueue queue;
    return queue;
}

void logMessage(const char* format, ...) noexcept {
    char line[LogQueue::kMaxLineLength + 1];
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (written < 0) return;
    processLog().post(line);
}

void flushLog() { processLog().flush(); }

}  // namespace fx
