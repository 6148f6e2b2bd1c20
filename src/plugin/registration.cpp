#include "looks/pinprint.h"
#include "plugin/effect_def.h"

extern const EffectDef kEffectDef = {
    "Zr51",
    "Zorv FX Pinprint",
    "zorv-fx-pinprint",
    "The performer as a grid of printed dots on paper: round / square / diamond / LED dots (https://zorvfx.example)",
    kUseSubject,
    looks::kPinprintParams,
    looks::kPinprintParamCount,
    looks::createPinprint,
};
