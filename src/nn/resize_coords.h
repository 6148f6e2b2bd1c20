// Source coordinates of Resize, shared by every instruction set. Internal
// linkage and no library calls: the per-instruction-set translation units
// include it too, and none of their code may be shared with the others.
#pragma once

#include "models/model_desc.h"

namespace fx::nn {
namespace {

// floor and ceil for the coordinate range of a resize (well inside int).
inline int floorToInt(float f) {
    const int t = static_cast<int>(f);
    return static_cast<float>(t) > f ? t - 1 : t;
}
inline int ceilToInt(float f) {
    const int t = static_cast<int>(f);
    return static_cast<float>(t) < f ? t + 1 : t;
}

// Nearest neighbour: floor(in * o / out) in 32-bit integers, clamped.
inline int nearestSource(int o, int inSize, int outSize) {
    const int s = (inSize * o) / outSize;
    return s < inSize - 1 ? s : inSize - 1;
}

struct BilinearTap {
    int i0, i1;  // the two neighbours, clamped to the input
    float d;     // weight of i1; 1 - d is the weight of i0
};

struct BilinearAxis {
    int inSize;
    float scale;
    bool halfPixel;
    BilinearTap tap(int o) const {
        const float f = halfPixel ? (static_cast<float>(o) + 0.5f) * scale - 0.5f : static_cast<float>(o) * scale;
        const int lo = floorToInt(f), hi = ceilToInt(f);
        BilinearTap t;
        // Both neighbours are clamped into the input on both sides: with align
        // corners and half-pixel centres together the last position lies past
        // the last pixel (e.g. 5 -> 2 rows: 5.5), which must not be read.
        t.i0 = lo < 0 ? 0 : (lo > inSize - 1 ? inSize - 1 : lo);
        t.i1 = hi < 0 ? 0 : (hi > inSize - 1 ? inSize - 1 : hi);
        // Below the first pixel f is negative, so d is too: both neighbours
        // are pixel 0 and the two weights still add to 1.
        t.d = f - static_cast<float>(t.i0);
        return t;
    }
};

// Field 4 = align corners, field 5 = half-pixel centres.
inline BilinearAxis bilinearAxis(int inSize, int outSize, const OpRecord& r) {
    BilinearAxis axis;
    axis.inSize = inSize;
    axis.scale = static_cast<float>(inSize) / static_cast<float>(outSize);
    if (r.strideX != 0 && outSize > 1) {
        axis.scale = static_cast<float>(inSize - 1) / static_cast<float>(outSize - 1);
    }
    axis.halfPixel = r.strideY != 0;
    return axis;
}

}  // namespace
}  // namespace fx::nn
