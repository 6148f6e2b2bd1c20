// Texts that hosts show and users search for, written out literally: the log
// lines and the parameter list. Tests compare the plugin against these, never
// against the plugin's own tables, so a changed text in the code fails a test.
#pragma once

#include "fx/log.h"

namespace testenv {

struct LogFormat {
    fx::LogLine id;
    const char* format;
};
inline constexpr LogFormat kLogFormats[] = {
    {fx::LogLine::kGlInitFailed, "%s: GL init failed"},
    {fx::LogLine::kShaderFailed, "shader '%s' (%s) failed: %s"},
    {fx::LogLine::kProgramLinkFailed, "program '%s' link failed: %s"},
    {fx::LogLine::kFboIncomplete, "fbo incomplete 0x%x (%dx%d fmt 0x%x)"},
    {fx::LogLine::kAnalysisThreadFailed, "cannot start analysis thread"},
    {fx::LogLine::kAnalysisFrameSkipped, "analysis frame skipped (exception)"},
    {fx::LogLine::kDepthModelFailed, "depth model failed to load"},
    {fx::LogLine::kDepthThreadFailed, "cannot start depth thread"},
    {fx::LogLine::kDepthStopped, "depth analysis stopped (exception)"},
    {fx::LogLine::kHostCallFailed, "host call %u failed (exception)"},
};

// The parameter list as the host sees it, index by index.
struct FixedParam {
    const char* name;
    const char* group;
    const char* options;  // "|"-separated, or null
    const char* display;  // minimum|maximum|format, or null
};
inline constexpr FixedParam kFixedParams[] = {
    {"Dot Spacing", "Look", nullptr, "6|60|%.0f px"},
    {"Dot Max", "Look", nullptr, "0|100|%.0f %%"},
    {"Contrast", "Look", nullptr, "0|100|%.0f %%"},
    {"Shape", "Look", "Round|Square|Diamond|LED", nullptr},
    {"Ink", "Look", "Black|Red|Blue|White|Amber LED", nullptr},
    {"Paper", "Look", "Paper|Black|Transparent", nullptr},
    {"Background Dots", "Look", nullptr, "0|100|%.0f %%"},
    {"Bright = Big", "Look", nullptr, nullptr},
    {"Scanlines", "Look", nullptr, "0|100|%.0f %%"},
    {"Mix", "Mix", nullptr, "0|100|%.0f %%"},
    {"Person", "Person", "Auto|AI Person|Input Alpha|Whole Frame", nullptr},
    {"Edge Soft", "Person", nullptr, "0|100|%.0f %%"},
};

inline constexpr const char* kEffectName = "Zorv FX Pinprint";
inline constexpr const char* kPluginId = "Zr51";
inline constexpr const char* kDescriptionStart =
    "The performer as a grid of printed dots on paper: round / square / diamond / LED dots (";

}  // namespace testenv
