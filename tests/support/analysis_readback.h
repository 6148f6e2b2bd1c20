// Read-backs as the analyser hands them to its worker, made on the CPU from a
// picture file: the whole frame box-filtered to width x height, RGBA8 with
// rows bottom-up, optionally followed by the 128 x 128 face crop of a region.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "image_io.h"
#include "subject/postprocess.h"

namespace testenv {

// Averages the source pixels that fall into each output pixel of the source
// rectangle (x0, y0, w, h in file pixels, rows top-down) and appends the rows
// bottom-up. Pixels outside the picture repeat its edge.
inline void appendBoxFiltered(const fxhost::Image& img, int x0, int y0, int w, int h, int outW, int outH,
                              std::vector<uint8_t>& out) {
    for (int r = outH - 1; r >= 0; --r)
        for (int c = 0; c < outW; ++c) {
            const int sx0 = x0 + c * w / outW, sx1 = std::max(sx0 + 1, x0 + (c + 1) * w / outW);
            const int sy0 = y0 + r * h / outH, sy1 = std::max(sy0 + 1, y0 + (r + 1) * h / outH);
            for (int ch = 0; ch < 4; ++ch) {
                int sum = 0, count = 0;
                for (int y = sy0; y < sy1; ++y)
                    for (int x = sx0; x < sx1; ++x) {
                        const int cx = std::clamp(x, 0, img.width - 1), cy = std::clamp(y, 0, img.height - 1);
                        sum += img.rgba[static_cast<size_t>((cy * img.width + cx) * 4 + ch)];
                        ++count;
                    }
                out.push_back(static_cast<uint8_t>((sum + count / 2) / count));
            }
        }
}

// `roi`: x0, y0, w, h in frame uv (y up) of the face crop, or null for none.
inline std::vector<uint8_t> analysisReadBack(const fxhost::Image& img, int width, int height,
                                             const std::array<float, 4>* roi = nullptr) {
    std::vector<uint8_t> out;
    appendBoxFiltered(img, 0, 0, img.width, img.height, width, height, out);
    if (roi) {
        const float fw = static_cast<float>(img.width), fh = static_cast<float>(img.height);
        const int x0 = static_cast<int>((*roi)[0] * fw);
        const int yTop = static_cast<int>((1.0f - (*roi)[1] - (*roi)[3]) * fh);
        appendBoxFiltered(img, x0, yTop, static_cast<int>((*roi)[2] * fw), static_cast<int>((*roi)[3] * fh),
                          fx::kFaceCropSize, fx::kFaceCropSize, out);
    }
    return out;
}

}  // namespace testenv
