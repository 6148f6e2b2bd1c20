// This machine's limits for nnrun's profile: the rate of independent
// multiply-then-add pairs at a vector width (the kernels' arithmetic, no fused
// multiply-add) and the rate of streaming a large array through memory.
#pragma once

#include "nn/kernels.h"

namespace nnrun {

struct Roofline {
    double macsPerSecond = 0.0;   // at the width measured
    double bytesPerSecond = 0.0;  // read plus written, arrays far larger than the caches
};

// Measures both (about a quarter of a second). Widths this build cannot time
// (a vector width on Windows, where the tool does not rely on stack
// realignment for wide registers) give a zero rate.
Roofline measureRoofline(fx::nn::Isa isa);

}  // namespace nnrun
