// "Zorv FX Pinprint": the performer as a grid of printed dots on paper.
#pragma once

#include "fx/effect_def.h"

namespace fx {
class Effect;
}

namespace fx::looks {

inline constexpr int32_t kPinprintParamCount = 9;
extern const ParamDef kPinprintParams[kPinprintParamCount];

fx::Effect* createPinprint();

}  // namespace fx::looks
