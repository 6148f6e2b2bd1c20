// An independent evaluation of the Pinprint look's formula in double
// precision, shared by the GL and end-to-end tests.
#pragma once

namespace pinref {

struct Look {
    float spacing = 0.33f, dotMax = 0.70f, contrast = 0.55f;
    int shape = 0, ink = 0, paper = 0;
    float backgroundDots = 0.f;
    bool brightBig = true;
    float scanlines = 0.6f;
    float mix = 1.f;
    int person = 3;  // Whole Frame: no mask
};

struct Vec4 {
    double r, g, b, a;
};

// Centre of the cell that holds pixel (x, y) (y from the bottom), in uv.
void cellCentreUv(const Look& k, int x, int y, int W, int H, double& u, double& v);

// Expected premultiplied output at pixel (x, y), y counted from the bottom,
// for a flat input colour `src`. `pm` is the person mask value, used only
// when the mask separates a person.
Vec4 expectedPixel(const Look& k, int x, int y, int W, int H, Vec4 src, bool separated, double pm,
                   const double personLuma[3]);
// The same with the source at the pixel (`src`) and at its cell centre
// (`cellSrc`) given apart, and the sampled luma shifted by `lumaShift`.
Vec4 expectedPixelAt(const Look& k, int x, int y, int W, int H, Vec4 src, Vec4 cellSrc, bool separated, double pm,
                     const double personLuma[3], double lumaShift = 0.0);

}  // namespace pinref
