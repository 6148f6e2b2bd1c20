// The instance's effect clock and the host's tempo and bar phase, as pure
// arithmetic on seconds of the process clock.
#pragma once

namespace fx {

struct EffectClock {
    static constexpr double kFirstStep = 1.0 / 60.0;  // seconds
    static constexpr double kRestartGap = 1.0;        // a longer gap restarts the clock
    static constexpr double kMaxStep = 0.25;

    double clockOrigin = -1.0;  // process second at which the effect clock reads 0
    double lastClock = -1.0;    // process second of the previous frame

    // Advances to `now` and returns the frame interval to use.
    double step(double now);
    double time(double now) const { return now - clockOrigin; }
};

// Tempo is kept only when finite and 0 < bpm < 1000.
float acceptTempo(float previous, float bpm);
// A finite phase with |phase| < 1e6 is wrapped into [0, 1); others are ignored.
float acceptBarPhase(float previous, float phase);

// Seconds since the first call of any instance in this process.
double processSeconds();

}  // namespace fx
