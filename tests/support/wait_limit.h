// How long a test waits for a state of the plugin or the driver (a fence, an
// analysis result, a worker going idle, a child process) before it gives up.
// A fault that keeps that state from ever coming (a fence that never
// signals, a worker that never publishes) then fails the test within this
// limit, naming what it waited for, instead of stopping the suite until
// ctest's time limit. Generous: a healthy wait takes milliseconds to a few
// seconds, also under the sanitizers, on zink and on one busy CPU.
// Free of the test framework: the soak, the host contract and the fuzzer use it too.
#pragma once

#include <chrono>

namespace testenv {

inline constexpr std::chrono::seconds kWaitLimit{20};
// A child process of a test (fxhost rendering a photograph)
// does a whole run, not one wait: it gets a few waits' time.
inline constexpr std::chrono::seconds kProcessLimit = 4 * kWaitLimit;

// A limit (kWaitLimit unless told) from its construction on.
class Deadline {
public:
    explicit Deadline(std::chrono::seconds limit = kWaitLimit) : end_(std::chrono::steady_clock::now() + limit) {}
    bool passed() const { return std::chrono::steady_clock::now() >= end_; }

private:
    std::chrono::steady_clock::time_point end_;
};

}  // namespace testenv
