// Parameter arithmetic without GL or host: option texts, value clamping and
// the display text the host shows for a value.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "fx/effect_def.h"

namespace fx::params {

inline constexpr size_t kDisplayTextSize = 128;  // buffer incl. terminator
inline constexpr size_t kMaxFormatLength = 47;

// Splits at every "|"; empty pieces stay, null counts as an empty text.
std::vector<std::string> splitOptions(const char* options);

// The value as stored: options clamped to [0, max(n - 1, 0)], everything
// else to [0, 1]. The caller refuses NaN and infinities before.
float clampValue(const ParamDef& row, int optionCount, float value);

// Writes the display text of `value` into `out` (kDisplayTextSize bytes):
// min + (max - min) * v, or min + (max - min) * v * v for kDisplaySquared rows.
void formatDisplay(const ParamDef& row, float value, char* out);

}  // namespace fx::params
