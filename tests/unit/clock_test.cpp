#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "plugin/frame_clock.h"

namespace {

using fx::EffectClock;

TEST(EffectClock, FirstFrameStartsAtZero) {
    EffectClock clock;
    EXPECT_DOUBLE_EQ(clock.step(5.0), 1.0 / 60.0);
    EXPECT_DOUBLE_EQ(clock.time(5.0), 0.0);
}

TEST(EffectClock, StepsGapsAndRestarts) {
    const struct {
        double gap;
        double delta;
        bool restarts;
    } cases[] = {
        {0.01, 0.01, false},
        {0.5, 0.25, false},   // clamped, clock runs on
        {1.0, 0.25, false},   // exactly one second does not restart
        {2.0, 0.25, true},    // time reads 0 again
        {0.0, 0.0, false},    // no measurable gap
        {-0.3, 0.0, false},   // a clock that went back
    };
    for (const auto& c : cases) {
        EffectClock clock;
        // The first step sets the origin to 10.0 and the second lies inside the restart limit, so
        // a gap of 0.01 reads 0.51, while a gap of 2.0 reads 0.
        clock.step(10.0);
        clock.step(10.5);
        const double now = 10.5 + c.gap;
        EXPECT_NEAR(clock.step(now), c.delta, 1e-12) << "gap " << c.gap;
        EXPECT_NEAR(clock.time(now), c.restarts ? 0.0 : now - 10.0, 1e-12) << "gap " << c.gap;
    }
}

TEST(EffectClock, FirstFrameAfterEarlierFramesUsesTheGapWithoutRestart) {
    EffectClock clock;
    clock.lastClock = 1.0;  // frames were stepped before, origin not yet set
    EXPECT_DOUBLE_EQ(clock.step(4.0), 0.25);
    EXPECT_DOUBLE_EQ(clock.time(4.0), 0.0);
}

// The frame clock's seconds are the steady clock's: the interval between two
// readings lies within the steady clock's interval taken around them.
TEST(ProcessClock, CountsSecondsOfTheSteadyClock) {
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    const auto t0 = Clock::now();
    const double first = fx::processSeconds();
    const auto t1 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto t2 = Clock::now();
    const double second = fx::processSeconds();
    const auto t3 = Clock::now();
    EXPECT_GE(first, 0.0);
    EXPECT_GE(second - first, seconds(t2 - t1) - 1e-9);
    EXPECT_LE(second - first, seconds(t3 - t0) + 1e-9);
}

TEST(Beat, TempoAndPhaseValidation) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float in;
        float out;
    } tempos[] = {{0.f, 120.f}, {-5.f, 120.f}, {1000.f, 120.f}, {nan, 120.f}, {inf, 120.f}, {999.f, 999.f}, {60.f, 60.f}};
    for (const auto& t : tempos) EXPECT_EQ(fx::acceptTempo(120.f, t.in), t.out) << t.in;

    // Finite phases wrap into 0 up to but excluding 1: -0.25 becomes 0.75. -1e-9 would round to 1
    // as a float, so it must end at 0. NaN and 10000000 keep the previous 0.5.
    const struct {
        float in;
        float out;
    } phases[] = {{-0.25f, 0.75f}, {2.0f, 0.f}, {10000000.f, 0.5f}, {nan, 0.5f}, {0.3f, 0.3f}, {-1e-9f, 0.f}};
    for (const auto& p : phases) EXPECT_FLOAT_EQ(fx::acceptBarPhase(0.5f, p.in), p.out) << p.in;
}

}  // namespace
