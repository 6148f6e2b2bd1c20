// GLSL texts shared by every fragment program, and the two ways of assembling
// a fragment source: effect programs and standalone passes.
#pragma once

#include <string>

namespace fx {

extern const char* const kGlslLib;
extern const char* const kEffectPrelude;
extern const char* const kEffectMain;
// fxBoxDown16(src, p, footprint, used): the 4 x 4 box filter of the analysers'
// downsampling passes. Averages 16 bilinear taps at the centres of a 4 x 4
// grid of sub-cells of the footprint (uv size of one output pixel) around p
// (frame uv, clamped to the frame), sampled at q * used. Returns the average
// un-premultiplied (black where its alpha is 0.002 or less), clamped to 0..1,
// with the average alpha.
extern const char* const kBoxDownsampleGlsl;

// "#version 410 core", the library, the prelude, the body, the main function.
std::string buildEffectSource(const char* body);
// "#version 410 core", the library, then a pass text with its own interface.
std::string buildPassSource(const char* pass);

}  // namespace fx
