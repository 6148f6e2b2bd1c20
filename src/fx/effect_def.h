// The registration record of the look the library carries: its identity, its
// flags, its parameter rows and the factory of the effect object. The shell,
// the information record and the effect framework know the look only
// through `kEffectDef`. It lives with the effect framework so that the looks
// and the framework read it without reaching up into the host boundary.
#pragma once

#include <cstdint>

namespace fx {
class Effect;

enum ParamKind : int32_t { kFloat = 0, kBool = 1, kEvent = 2, kOption = 3 };

// How a kFloat row's stored 0..1 value maps onto its display range: straight,
// or through its square for controls whose effect grows quadratically (the
// displayed number must be the one the look really uses).
enum DisplayCurve : int32_t { kDisplayLinear = 0, kDisplaySquared = 1 };
}  // namespace fx

// The record, its rows, their kinds and its flags keep the names every reader
// of a registration knows, outside `fx`.
using fx::kBool;
using fx::kEvent;
using fx::kFloat;
using fx::kOption;

struct ParamDef {
    const char* name;
    fx::ParamKind type;
    float defaultValue;             // 0..1; > 0.5 = on for kBool; option index for kOption
    const char* group;              // may be null
    const char* options;            // kOption: texts separated by "|"
    const char* display;            // kFloat: "min|max|format"
    fx::DisplayCurve displayCurve;  // min + (max - min) * v, or * v * v
};

inline constexpr uint32_t kUseSubject = 1u << 0;
inline constexpr uint32_t kUseFaces = 1u << 1;

struct EffectDef {
    const char* pluginId;  // four characters
    const char* name;      // display name, also the effect program's name
    const char* code;
    const char* description;
    uint32_t flags;
    const ParamDef* params;
    int32_t paramCount;
    fx::Effect* (*create)();  // caller owns the result
};

extern const EffectDef kEffectDef;
