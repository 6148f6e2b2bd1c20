// A one-operator stand-in for the depth network, for tests that drive the
// depth analyser: a 1 x 1 convolution of the 224 x 224 RGB input to one
// channel, output = wr R + wg G + wb B + bias, with R, G, B in 0..1. Lets a
// test choose the network's output exactly and run it in no time.
#pragma once

#include <cstdint>

#include "models/model_desc.h"

namespace testenv {

inline constexpr int kDepthSide = 224;
inline constexpr uint16_t kHalfZero = 0x0000;
inline constexpr uint16_t kHalfOne = 0x3C00;
inline constexpr uint16_t kHalfInf = 0x7C00;
inline constexpr uint16_t kHalfNaN = 0x7E00;

struct FakeDepthNet {
    fx::TensorShape tensors[2] = {{1, kDepthSide, kDepthSide, 3}, {1, kDepthSide, kDepthSide, 1}};
    fx::OpRecord op = {fx::kOpConv2D, 0, -1, 1, 1, 1, fx::kPadSame, fx::kActNone, 0, 3, 1, 1};
    uint16_t weights[4];
    fx::ModelDesc desc;
    FakeDepthNet(uint16_t wr, uint16_t bias)
        : weights{wr, kHalfZero, kHalfZero, bias}, desc{tensors, 2, &op, 1, weights, 4, 0, 1, -1, 1} {}
};

}  // namespace testenv
