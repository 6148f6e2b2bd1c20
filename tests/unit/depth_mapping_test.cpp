/*
 * Checks the steps that turn a picture read back bottom-up into network input, and the network's
 * depth values into one byte per pixel. On the way back, two percentiles of the output become a
 * frame range, that range is smoothed against the kept one, and the result scales depth so that
 * near is 255 and far is 0. The buffer functions take bare pointers without a length, so buffers
 * here are sized from kPixels. Tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "analysis/depth_mapping.h"

namespace {

using fx::depth::kPixels;
using fx::depth::kSide;
using fx::depth::Range;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every byte value in every channel becomes exactly byte / 255 (a product
// with a rounded 1/255 is one ulp off for about half of them).
TEST(DepthMapping, InputIsTheByteDividedBy255Exactly) {
    std::vector<uint8_t> rgba(kPixels * 4);
    for (size_t i = 0; i < kPixels; ++i) {
        // Red alone runs through all 256 values, since the cast keeps i modulo 256. Green does
        // too, in another order, because 7 is odd.
        rgba[i * 4 + 0] = static_cast<uint8_t>(i);
        rgba[i * 4 + 1] = static_cast<uint8_t>(i * 7 + 3);
        rgba[i * 4 + 2] = static_cast<uint8_t>(255 - i);
        rgba[i * 4 + 3] = 1;
    }
    // No byte maps to -1, so an element left unwritten fails the comparison.
    std::vector<float> input(kPixels * 3, -1.0f);
    fx::depth::readbackToInput(rgba.data(), input.data());
    std::vector<bool> seen(256, false);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            const size_t in = static_cast<size_t>(kSide - 1 - y) * kSide + static_cast<size_t>(x);  // rows flip
            const size_t out = static_cast<size_t>(y) * kSide + static_cast<size_t>(x);
            for (int ch = 0; ch < 3; ++ch) {
                const uint8_t byte = rgba[in * 4 + static_cast<size_t>(ch)];
                seen[byte] = true;
                const float want = static_cast<float>(byte) / 255.0f;
                // Exact equality is deliberate: ASSERT_FLOAT_EQ tolerates 4 ulps and would let the
                // one-ulp error through.
                ASSERT_EQ(input[out * 3 + static_cast<size_t>(ch)], want)
                    << "byte " << int(byte) << " channel " << ch << " at x " << x << " y " << y;
            }
        }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
}

TEST(DepthMapping, PercentileRanksAreTwoAndNinetyEightPercent) {
    // With 224 x 224 = 50176 pixels, 2% is 1003.52 and 98% is 49172.48; both ranks drop the
    // fraction.
    EXPECT_EQ(fx::depth::kLowRank, 1003u);
    EXPECT_EQ(fx::depth::kHighRank, 49172u);
}

TEST(DepthMapping, SelectionMatchesASortedCopy) {
    const unsigned seed = 1234;
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(3.0f, 2.0f);
    for (int nanCount : {0, 500}) {
        std::vector<float> values(kPixels);
        for (float& v : values) v = dist(rng);
        // Many ties too: ranks must count duplicates.
        for (size_t i = 0; i < kPixels; i += 7) values[i] = 1.5f;
        // Stepping by 97 gives 500 distinct places, the last at 48403, inside the buffer.
        for (int k = 0; k < nanCount; ++k) values[static_cast<size_t>(k) * 97] = kNaN;
        // Taken before the call, so the expected values hold even if the selection reorders its
        // buffer. Ranks are not rescaled for NaN, which counts as above every number: 500 NaNs
        // leave 49676 numbers, still enough for rank 49172.
        std::vector<float> finite;
        for (float v : values)
            if (!std::isnan(v)) finite.push_back(v);
        std::sort(finite.begin(), finite.end());
        float low = 0, high = 0;
        fx::depth::selectPercentiles(values.data(), low, high);
        EXPECT_EQ(low, finite[1003]) << "seed " << seed << " nan " << nanCount;
        EXPECT_EQ(high, finite[49172]) << "seed " << seed << " nan " << nanCount;
    }
}

TEST(DepthMapping, SelectionSurvivesAllNaN) {
    std::vector<float> values(kPixels, kNaN);
    // The one number takes rank 0, so both percentile ranks fall on NaN.
    values[10] = 2.0f;
    float low = 0, high = 0;
    fx::depth::selectPercentiles(values.data(), low, high);
    EXPECT_TRUE(std::isnan(low));
    EXPECT_TRUE(std::isnan(high));
}

// A span under 0.3 is widened upward from low: 2.0 to 2.1 becomes 2.0 to 2.3. One non-finite end
// discards both, so infinity with 3.0 gives 1 to 4 and does not keep the 3.0.
TEST(DepthMapping, FrameRangeWidensOrFallsBack) {
    const struct {
        float low, high, wantLow, wantHigh;
    } cases[] = {
        {1.0f, 2.0f, 1.0f, 2.0f},      {2.0f, 2.0f, 2.0f, 2.3f},   {2.0f, 2.1f, 2.0f, 2.3f},
        {0.0f, 0.0f, 0.0f, 0.3f},      {kInf, 3.0f, 1.0f, 4.0f},   {1.0f, kNaN, 1.0f, 4.0f},
        {-kInf, kInf, 1.0f, 4.0f},     {kNaN, kNaN, 1.0f, 4.0f},
    };
    for (const auto& c : cases) {
        const Range r = fx::depth::frameRange(c.low, c.high);
        EXPECT_FLOAT_EQ(r.low, c.wantLow) << c.low << " " << c.high;
        EXPECT_FLOAT_EQ(r.high, c.wantHigh) << c.low << " " << c.high;
    }
}

TEST(DepthMapping, SmoothingMovesThirtyPercentOnceARangeExists) {
    const Range none;
    Range r = fx::depth::smoothRange(none, {1.0f, 2.0f});
    EXPECT_FLOAT_EQ(r.low, 1.0f);
    EXPECT_FLOAT_EQ(r.high, 2.0f);
    // Low goes 1 + 0.3 * (2 - 1) = 1.3 and high 2 + 0.3 * (4 - 2) = 2.6.
    r = fx::depth::smoothRange(r, {2.0f, 4.0f});
    EXPECT_FLOAT_EQ(r.low, 1.3f);
    EXPECT_FLOAT_EQ(r.high, 2.6f);
    // A kept range whose low point is 0 is a real range.
    r = fx::depth::smoothRange({0.0f, 0.3f}, {1.0f, 1.3f});
    EXPECT_FLOAT_EQ(r.low, 0.3f);
}

TEST(DepthMapping, BytesRoundHalfAwayAndClampAtBothEnds) {
    const struct {
        float value, high, scale;
        int want;
    } cases[] = {
        {4.0f, 4.0f, 1.0f / 3.0f, 0},   {5.0f, 4.0f, 1.0f / 3.0f, 0}, {1.0f, 4.0f, 1.0f / 3.0f, 255},
        {0.5f, 4.0f, 1.0f / 3.0f, 255}, {0.5f, 1.0f, 1.0f, 128},  // 127.5 rounds up
        {0.25f, 1.0f, 1.0f, 191},                                 // 191.25
        {0.0f, 1.0f, 1.0f, 255},                                  // t = 1, the end of the range
        {-0.02f, 1.0f, 1.0f, 255},                                // t = 1.02, just past it
        {kNaN, 4.0f, 1.0f, 0},          {-kInf, 4.0f, 1.0f, 0},       {kInf, 4.0f, 1.0f, 0},
        {1e8f, 1e8f, kInf, 0},  // a span lost to float precision gives NaN t
    };
    for (const auto& c : cases)
        EXPECT_EQ(fx::depth::depthByte(c.value, c.high, c.scale), c.want)
            << "v " << c.value << " high " << c.high << " scale " << c.scale;
}

TEST(DepthMapping, RowsFlipBetweenReadbackAndNetwork) {
    std::vector<uint8_t> rgba(kPixels * 4);
    for (int r = 0; r < kSide; ++r)
        for (int x = 0; x < kSide; ++x) {
            uint8_t* p = &rgba[(static_cast<size_t>(r) * kSide + static_cast<size_t>(x)) * 4];
            // Red and blue run in opposite directions along x and green holds the row, so a
            // mirrored row, swapped channels or a missed flip each show up. Coordinates stay below
            // 224 and fit a byte.
            p[0] = static_cast<uint8_t>(x);
            p[1] = static_cast<uint8_t>(r);
            p[2] = static_cast<uint8_t>(255 - x);
            p[3] = 7;
        }
    std::vector<float> input(kPixels * 3, -1.0f);
    fx::depth::readbackToInput(rgba.data(), input.data());
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            const float* v = &input[(static_cast<size_t>(y) * kSide + static_cast<size_t>(x)) * 3];
            const int r = kSide - 1 - y;  // read-back rows run bottom-up, network rows top-down
            ASSERT_FLOAT_EQ(v[0], static_cast<float>(x) / 255.0f) << "x " << x << " y " << y;
            ASSERT_FLOAT_EQ(v[1], static_cast<float>(r) / 255.0f) << "x " << x << " y " << y;
            ASSERT_FLOAT_EQ(v[2], static_cast<float>(255 - x) / 255.0f) << "x " << x << " y " << y;
        }

    std::vector<float> output(kPixels);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            output[static_cast<size_t>(y) * kSide + static_cast<size_t>(x)] = y < 112 ? 1.0f : 4.0f;
    // 9 is neither expected value, so a row start left unwritten fails.
    std::vector<uint8_t> result(kPixels, 9);
    // The range 1 to 4 gives scale 1/3: depth 1 has t = 1 and becomes 255, depth 4 has t = 0 and
    // becomes 0.
    fx::depth::outputToResult(output.data(), {1.0f, 4.0f}, result.data());
    for (int r = 0; r < kSide; ++r) {
        // Network rows 0..111 (top, value 1 = near) land in result rows 112..223.
        const int want = r >= 112 ? 255 : 0;
        ASSERT_EQ(result[static_cast<size_t>(r) * kSide], want) << "result row " << r;
    }
}

}  // namespace
