// Conversion of the read-back pixels into the networks' input tensors. Pure
// arithmetic, no allocation.
//
// The read-back holds RGBA8 rows bottom-up (as the GPU delivers them); the
// networks take NHWC floats with row 0 at the top of the picture, so network
// row r is read from image row (rows - 1 - r). Alpha is never fed.
#pragma once

#include <cstdint>
#include <span>

namespace fx {

// Person segmenter: each channel byte / 255 (0 to 1), channels R, G, B.
// `rgba` holds width * height * 4 bytes, `input` width * height * 3 floats.
// Returns the number of pixels whose alpha byte is below kLowAlphaByte.
int32_t fillPersonInput(std::span<const uint8_t> rgba, int width, int height, std::span<float> input);

// Face detector: each channel byte / 127.5 - 1 (-1 to 1), channels R, G, B.
// `rgba` holds the 128 x 128 crop, `input` 128 * 128 * 3 floats.
void fillFaceInput(std::span<const uint8_t> rgba, std::span<float> input);

}  // namespace fx
