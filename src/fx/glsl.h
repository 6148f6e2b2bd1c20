// GLSL texts shared by every fragment program, and the two ways of assembling
// a fragment source: effect programs and standalone passes.
#pragma once

#include <string>

namespace fx {

extern const char* const kGlslLib;
extern const char* const kEffectPrelude;
extern const char* const kEffectMain;

// "#version 410 core", the library, the prelude, the body, the main function.
std::string buildEffectSource(const char* body);
// "#version 410 core", the library, then a pass text with its own interface.
std::string buildPassSource(const char* pass);

}  // namespace fx
