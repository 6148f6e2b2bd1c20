/*
 * Works out where a picture goes in a frame of another shape, using integer pixel arithmetic.
 * parseFitMode turns the user's word into a mode, placePicture turns mode and sizes into a
 * rectangle, and describePlacement words that rectangle for the user. The last one relies on the
 * rectangle having been made with the same mode and sizes. Nothing is kept between calls, and
 * picture sides must be positive because they are divisors.
 */
#include "picture_fit.h"

#include <cctype>
#include <cmath>

namespace fxhost {
namespace {

// round(a * b / c) for positive sides, in integers.
long long roundedProduct(long long a, long long b, long long c) { return (2 * a * b + c) / (2 * c); }

std::string sizeText(long long w, long long h) { return std::to_string(w) + "x" + std::to_string(h); }

}  // namespace

bool parseFitMode(const std::string& word, FitMode& mode) {
    std::string w;
    // The unsigned char matters: tolower is undefined for negative values, which a plain char can
    // hold.
    for (unsigned char c : word) w += static_cast<char>(std::tolower(c));
    if (w == "stretch" || w == "fill")
        mode = FitMode::kStretch;
    else if (w == "contain")
        mode = FitMode::kContain;
    else if (w == "cover")
        mode = FitMode::kCover;
    else
        return false;
    return true;
}

const char* fitModeName(FitMode mode) {
    switch (mode) {
    case FitMode::kStretch: return "stretch";
    case FitMode::kContain: return "contain";
    case FitMode::kCover: return "cover";
    }
    return "?";
}

Placement placePicture(FitMode mode, int pictureWidth, int pictureHeight, int frameWidth, int frameHeight) {
    Placement p;
    p.x1 = frameWidth;
    p.y1 = frameHeight;
    const long long heightAtFrameWidth = roundedProduct(frameWidth, pictureHeight, pictureWidth);
    const long long widthAtFrameHeight = roundedProduct(frameHeight, pictureWidth, pictureHeight);
    // Either rounding is enough. A 1920x1080 picture in an 854x480 frame would be 480.375 high,
    // which rounds to 480, so it counts as the same shape.
    p.sameShape = heightAtFrameWidth == frameHeight || widthAtFrameHeight == frameWidth;
    if (p.sameShape || mode == FitMode::kStretch) return p;
    const bool pictureWider =
        static_cast<long long>(pictureWidth) * frameHeight > static_cast<long long>(pictureHeight) * frameWidth;
    // contain scales a wider picture to the frame's width, cover to its height.
    if ((mode == FitMode::kContain) == pictureWider) {
        const auto h = static_cast<int>(heightAtFrameWidth);
        // A 1920x1080 picture contained in 1000x1000 gets h = 563, y0 = 218 and y1 = 781, leaving
        // 218 rows below and 219 above.
        p.y0 = h < frameHeight ? (frameHeight - h) / 2 : -((h - frameHeight) / 2);
        p.y1 = p.y0 + h;
    } else {
        const auto w = static_cast<int>(widthAtFrameHeight);
        // Covering 1000x1000 with 1920x1080 gives w = 1778, x0 = -389 and x1 = 1389.
        p.x0 = w < frameWidth ? (frameWidth - w) / 2 : -((w - frameWidth) / 2);
        p.x1 = p.x0 + w;
    }
    return p;
}

std::string describePlacement(FitMode mode, const Placement& where, int pictureWidth, int pictureHeight, int frameWidth,
                              int frameHeight) {
    if (where.sameShape) return {};
    const std::string picture = "the " + sizeText(pictureWidth, pictureHeight) + " picture";
    const std::string frame = sizeText(frameWidth, frameHeight) + " frame";
    const long long w = where.x1 - where.x0, h = where.y1 - where.y0;
    // Once sameShape is ruled out, contain and cover differ from the frame in one direction only,
    // so the width alone tells which.
    const bool sides = w != frameWidth;  // bars or cuts left and right
    switch (mode) {
    case FitMode::kStretch:
        return picture + " is stretched to the " + frame +
               " (--fit stretch), which changes its shape; --fit contain or cover keep it";
    case FitMode::kContain:
        return picture + " is fitted into the " + frame + " (--fit contain): scaled to " + sizeText(w, h) +
               ", with black bars " + (sides ? "left and right" : "above and below");
    case FitMode::kCover: {
        // The share of the scaled picture's area that stays in the frame: 1000x1000 out of
        // 1778x1000 is 56.24 %, reported as 44 % cut off.
        const double shown = 100.0 * frameWidth * frameHeight / (static_cast<double>(w) * static_cast<double>(h));
        return picture + " fills the " + frame + " (--fit cover): scaled to " + sizeText(w, h) + ", " +
               std::to_string(static_cast<int>(std::lround(100.0 - shown))) + " % of it cut off " +
               (sides ? "left and right" : "above and below");
    }
    }
    return {};
}

}  // namespace fxhost
