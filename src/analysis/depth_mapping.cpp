#include "analysis/depth_mapping.h"

#include <algorithm>
#include <cmath>

namespace fx::depth {

void readbackToInput(const uint8_t* rgba, float* input) {
    // Divided, not multiplied by a rounded 1/255: the product is off by one
    // ulp for about half of the byte values.
    constexpr float kByteMax = 255.0f;
    for (int32_t y = 0; y < kSide; ++y) {
        const uint8_t* row = rgba + static_cast<size_t>(kSide - 1 - y) * kSide * 4;
        float* out = input + static_cast<size_t>(y) * kSide * 3;
        for (int32_t x = 0; x < kSide; ++x) {
            out[3 * x + 0] = static_cast<float>(row[4 * x + 0]) / kByteMax;
            out[3 * x + 1] = static_cast<float>(row[4 * x + 1]) / kByteMax;
            out[3 * x + 2] = static_cast<float>(row[4 * x + 2]) / kByteMax;
        }
    }
}

void selectPercentiles(float* scratch, float& low, float& high) {
    // A strict weak order even with NaN present (plain < is not one, and
    // nth_element may then run past the ends).
    const auto before = [](float a, float b) { return std::isnan(b) ? !std::isnan(a) : a < b; };
    float* const end = scratch + kPixels;
    std::nth_element(scratch, scratch + kLowRank, end, before);
    low = scratch[kLowRank];
    // Everything right of the low point is not below it: select there only.
    std::nth_element(scratch + kLowRank + 1, scratch + kHighRank, end, before);
    high = scratch[kHighRank];
}

Range frameRange(float low, float high) {
    if (std::isfinite(low) && std::isfinite(high)) return {low, std::max(low + kMinSpan, high)};
    return {kFallbackLow, kFallbackHigh};
}

Range smoothRange(Range smoothed, Range next) {
    if (smoothed.low < 0.0f) return next;
    smoothed.low += kSmoothing * (next.low - smoothed.low);
    smoothed.high += kSmoothing * (next.high - smoothed.high);
    return smoothed;
}

uint8_t depthByte(float value, float high, float scale) {
    if (!std::isfinite(value)) return 0;
    const float t = (high - value) * scale;
    if (!(t > 0.0f)) return 0;  // also a NaN t, from a span too small for float
    if (t >= 1.0f) return 255;
    return static_cast<uint8_t>(std::lround(255.0f * t));
}

void outputToResult(const float* output, Range range, uint8_t* result) {
    const float scale = 1.0f / (range.high - range.low);
    for (int32_t y = 0; y < kSide; ++y) {
        const float* in = output + static_cast<size_t>(y) * kSide;
        uint8_t* out = result + static_cast<size_t>(kSide - 1 - y) * kSide;
        for (int32_t x = 0; x < kSide; ++x) out[x] = depthByte(in[x], range.high, scale);
    }
}

}  // namespace fx::depth
