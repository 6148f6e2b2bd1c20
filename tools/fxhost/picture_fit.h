// Where a picture lands in an output frame of another shape: stretched to
// it, fitted inside it with bars (contain) or filling it with the overflow
// cut off (cover), the names of CSS's object-fit and of video tools. Pure
// arithmetic on pixel counts; the GL side is FittedInput (gl_surfaces.h).
#pragma once

#include <string>

namespace fxhost {

enum class FitMode { kStretch, kContain, kCover };

// "stretch", "contain", "cover" (and "fill", as ffmpeg and some players call
// stretching), any case. False for other words.
bool parseFitMode(const std::string& word, FitMode& mode);
const char* fitModeName(FitMode mode);

// The picture's rectangle in output pixels, GL convention (x right, y up,
// origin at the lower left): x0 <= x < x1, y0 <= y < y1. For cover it
// reaches past the frame on two sides.
struct Placement {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // The picture and the frame have the same shape: the picture is simply
    // scaled to the frame, whatever the mode.
    bool sameShape = true;
};

// The picture (pictureWidth x pictureHeight) scaled by one factor to touch the
// frame on two sides (contain) or to cover it (cover), centred; any odd pixel
// goes to the right or the top. Shapes count as the same when the picture
// scaled to the frame's width has the frame's height to the nearest pixel, or
// scaled to its height the frame's width.
Placement placePicture(FitMode mode, int pictureWidth, int pictureHeight, int frameWidth, int frameHeight);

// One line for the user on what the placement does to the picture, or empty
// when the shapes are the same.
std::string describePlacement(FitMode mode, const Placement& where, int pictureWidth, int pictureHeight, int frameWidth,
                              int frameHeight);

}  // namespace fxhost
