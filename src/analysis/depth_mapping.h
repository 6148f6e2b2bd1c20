// Arithmetic of the depth worker, free of GL and threads: network input from a
// read-back, the robust range of the network output, its smoothing over time,
// and the mapping of output values to texture bytes (nearer = brighter).
#pragma once

#include <cstddef>
#include <cstdint>

namespace fx::depth {

constexpr int32_t kSide = 224;                               // network input and result, both axes
constexpr size_t kPixels = static_cast<size_t>(kSide) * kSide;  // 50176
constexpr size_t kLowRank = kPixels * 2 / 100;               // 1003: the 2 % point
constexpr size_t kHighRank = kPixels * 98 / 100;             // 49172: the 98 % point
constexpr float kMinSpan = 0.3f;       // narrowest range, in network output units
constexpr float kFallbackLow = 1.0f;   // range used when the output is not finite
constexpr float kFallbackHigh = 4.0f;
constexpr float kSmoothing = 0.3f;     // fraction of the way towards each new range

// Output range; a negative `low` stands for "no range yet".
struct Range {
    float low = -1.0f;
    float high = -1.0f;
};

// RGBA8 read-back (rows bottom-up, kSide x kSide) to the network's NHWC input
// (rows top-down, R/255, G/255, B/255; alpha ignored).
void readbackToInput(const uint8_t* rgba, float* input);

// Values of rank kLowRank and kHighRank in ascending order, by selection on
// `scratch` (kPixels values, reordered). NaN orders above every number so that
// the selection stays well defined.
void selectPercentiles(float* scratch, float& low, float& high);

// The frame's range from its percentile points: widened to kMinSpan when both
// are finite, else the fallback range.
Range frameRange(float low, float high);

// Moves `smoothed` kSmoothing of the way towards `next`; while `smoothed`
// has a negative low (no range yet) the result is `next` itself.
Range smoothRange(Range smoothed, Range next);

// One output value to a byte, smaller values brighter: t = (high - v) * scale
// with scale = 1 / span; 0 for a non-finite v or t <= 0, 255 for t >= 1, else
// 255 t rounded to nearest, halves away from zero.
uint8_t depthByte(float value, float high, float scale);

// Network output (rows top-down) to the result image (rows bottom-up).
void outputToResult(const float* output, Range range, uint8_t* result);

}  // namespace fx::depth
