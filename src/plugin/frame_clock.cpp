/*
 * Turns process time into effect time and a bounded frame interval, and filters the tempo and bar
 * phase the host sends. The times from processSeconds are never negative, so -1 can mark a clock
 * that has not started.
 */
#include "plugin/frame_clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>

namespace fx {

double EffectClock::step(double now) {
    double deltaTime = kFirstStep;
    const bool firstFrame = clockOrigin < 0.0;
    if (firstFrame) clockOrigin = now;
    if (lastClock >= 0.0) {
        const double gap = now - lastClock;
        // A gap of 3 s restarts the effect time at 0, while the returned step stays at 0.25 s.
        if (!firstFrame && gap > kRestartGap) clockOrigin = now;
        deltaTime = gap > 0.0 ? std::min(gap, kMaxStep) : 0.0;
    }
    lastClock = now;
    return deltaTime;
}

float acceptTempo(float previous, float bpm) {
    return std::isfinite(bpm) && bpm > 0.f && bpm < 1000.f ? bpm : previous;
}

float acceptBarPhase(float previous, float phase) {
    constexpr float kMaxPhase = 1000000.f;
    if (!std::isfinite(phase) || std::fabs(phase) >= kMaxPhase) return previous;
    const float f = phase - std::floor(phase);
    // A tiny negative phase such as -1e-9 rounds to exactly 1 after the subtraction, hence the 0.
    return f >= 0.f && f < 1.f ? f : 0.f;
}

double processSeconds() {
    using Clock = std::chrono::steady_clock;
    static std::once_flag once;
    static int64_t origin = 0;
    const auto nowNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    };
    std::call_once(once, [&] { origin = nowNs(); });
    return static_cast<double>(nowNs() - origin) / 1e9;
}

}  // namespace fx
