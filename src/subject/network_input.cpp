/*
 * Reshapes bottom-up RGBA8 pixels into top-down RGB floats through one template shared by both
 * networks, which differ only in scale, offset and whether low alpha is counted. The caller sizes
 * both buffers; sizes are checked by assertions alone.
 */
#include "subject/network_input.h"

#include <cassert>
#include <cstddef>

#include "subject/postprocess.h"

namespace fx {

namespace {

constexpr float kPersonScale = 0.003921569f;  // 1 / 255
constexpr float kFaceScale = 0.007843138f;    // 2 / 255
constexpr float kFaceOffset = -1.0f;

// Copies R, G, B of every pixel with the rows turned upside down, as
// byte * scale + offset.
template <bool CountLowAlpha>
int32_t convertFlipped(std::span<const uint8_t> rgba, int width, int height, std::span<float> input,
                       float scale, float offset) {
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    assert(rgba.size() >= w * h * 4);
    assert(input.size() >= w * h * 3);
    // Stays 0 in the face variant, whose caller drops the result; the person variant counts here
    // to spare a second pass over the pixels.
    int32_t lowAlpha = 0;
    for (size_t r = 0; r < h; ++r) {
        // With h = 144, network row 0 reads image row 143 and row 143 reads image row 0. The
        // unsigned subtraction cannot wrap, since r stays below h.
        const uint8_t* src = &rgba[(h - 1 - r) * w * 4];
        float* dst = &input[r * w * 3];
        for (size_t x = 0; x < w; ++x) {
            dst[x * 3 + 0] = static_cast<float>(src[x * 4 + 0]) * scale + offset;
            dst[x * 3 + 1] = static_cast<float>(src[x * 4 + 1]) * scale + offset;
            dst[x * 3 + 2] = static_cast<float>(src[x * 4 + 2]) * scale + offset;
            if constexpr (CountLowAlpha) {
                if (src[x * 4 + 3] < kLowAlphaByte) ++lowAlpha;
            }
        }
    }
    return lowAlpha;
}

}  // namespace

int32_t fillPersonInput(std::span<const uint8_t> rgba, int width, int height, std::span<float> input) {
    return convertFlipped<true>(rgba, width, height, input, kPersonScale, 0.0f);
}

void fillFaceInput(std::span<const uint8_t> rgba, std::span<float> input) {
    convertFlipped<false>(rgba, kFaceCropSize, kFaceCropSize, input, kFaceScale, kFaceOffset);
}

}  // namespace fx
