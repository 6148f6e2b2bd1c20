/*
 * Checks the plugin's parameter table from the host's side: registration, stored values and
 * display text. A value set by the host is refused or clamped before it is stored, and the display
 * text is then formed from the stored value and the row's display string. The later tests call the
 * formatting and option-splitting helpers directly with small made-up rows. Indices are positions
 * in the table, so changing its order changes what the tests address.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "plugin/fx_plugin.h"
#include "plugin/params.h"

namespace {

struct DisplayCase {
    const char* name;
    uint32_t index;
    const char* expected;
};

// Defaults as the host shows them. "Dot Spacing" shows the pitch the look
// draws at 1080 lines, 6 + 54 s^2: 6 + 54 x 0.1089 = 11.88 -> "12 px".
TEST(Parameters, DefaultsDisplayAsTheHostShowsThem) {
    FxPlugin plugin;
    const DisplayCase cases[] = {
        {"Dot Spacing", 0, "12 px"}, {"Dot Max", 1, "70 %"},        {"Contrast", 2, "55 %"},
        {"Shape", 3, "0.00"},        {"Ink", 4, "0.00"},            {"Paper", 5, "0.00"},
        {"Background Dots", 6, "0 %"}, {"Bright = Big", 7, "1.00"}, {"Scanlines", 8, "60 %"},
        {"Mix", 9, "100 %"},         {"Person", 10, "0.00"},        {"Edge Soft", 11, "25 %"},
    };
    // The loop below indexes the table directly, so its size has to be confirmed first.
    ASSERT_EQ(plugin.paramDefs.size(), 12u);
    for (const auto& c : cases) {
        EXPECT_STREQ(plugin.paramDefs[c.index].name, c.name);
        EXPECT_STREQ(plugin.ParamDisplay(c.index), c.expected) << c.name;
    }
    // These indices must agree with the rows above; inserting a parameter before Mix shifts the
    // positions and fails here.
    EXPECT_EQ(plugin.mixIndex, 9);
    EXPECT_EQ(plugin.personIndex, 10);
    EXPECT_EQ(plugin.edgeSoftIndex, 11);
}

TEST(Parameters, RegistrationAsTheHostSeesIt) {
    FxPlugin plugin;
    ASSERT_EQ(plugin.GetNumParams(), 12u);
    const struct {
        uint32_t index;
        uint32_t type;
        float defaultValue;
        const char* group;
        size_t options;
    } rows[] = {
        {0, ffgl::kTypeStandard, 0.33f, "Look", 0},   {3, ffgl::kTypeOption, 0.f, "Look", 4},
        {4, ffgl::kTypeOption, 0.f, "Look", 5},       {5, ffgl::kTypeOption, 0.f, "Look", 3},
        {7, ffgl::kTypeBoolean, 1.f, "Look", 0},      {9, ffgl::kTypeStandard, 1.f, "Mix", 0},
        {10, ffgl::kTypeOption, 0.f, "Person", 4},    {11, ffgl::kTypeStandard, 0.25f, "Person", 0},
    };
    for (const auto& r : rows) {
        // The pointer is tested with ASSERT because the checks after it read through it.
        const auto* info = plugin.GetParamInfo(r.index);
        ASSERT_NE(info, nullptr) << r.index;
        EXPECT_EQ(info->type, r.type) << r.index;
        EXPECT_FLOAT_EQ(info->defaultValue, r.defaultValue) << r.index;
        EXPECT_EQ(info->group, r.group) << r.index;
        EXPECT_EQ(info->elements.size(), r.options) << r.index;
    }
    const auto* ink = plugin.GetParamInfo(4);
    // Element 4 is the last of five, and its value equals its position. A host that stores an
    // element's value therefore stores the index of the option.
    EXPECT_EQ(ink->elements[4].text, "Amber LED");
    EXPECT_FLOAT_EQ(ink->elements[4].value, 4.f);
    EXPECT_EQ(plugin.GetParamInfo(10)->elements[3].text, "Whole Frame");
}

TEST(Parameters, SetterClampsAndRefuses) {
    FxPlugin plugin;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The rows run in order on one plugin, so a refused value leaves whatever was stored before:
    // Mix takes 1.5 as 1, and NaN then leaves that 1. Infinity is refused rather than clamped to
    // the end of the range. For options the upper limit is the option count minus one, so 7
    // becomes 3 for Shape.
    const struct {
        uint32_t index;
        float value;
        uint32_t result;
        float stored;
    } cases[] = {
        {3, 7.f, ffgl::kSuccess, 3.f},     // Shape: 4 options
        {4, -1.f, ffgl::kSuccess, 0.f},    // Ink
        {5, 1.4f, ffgl::kSuccess, 1.4f},   // fractional option kept; consumers round
        {9, 1.5f, ffgl::kSuccess, 1.f},    // Mix
        {9, nan, ffgl::kFailure, 1.f},     // keeps the previous value
        {0, inf, ffgl::kFailure, 0.33f},
        {0, -inf, ffgl::kFailure, 0.33f},
        {7, 0.2f, ffgl::kSuccess, 0.2f},   // a switch stores its float
        {10, 2.5f, ffgl::kSuccess, 2.5f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plugin.SetParamValue(c.index, c.value), c.result) << c.index << " <- " << c.value;
        EXPECT_FLOAT_EQ(plugin.ParamValue(c.index), c.stored) << c.index << " <- " << c.value;
    }
    // Index 12 is one past the end. The setter reports failure, while the getters answer with 0 or
    // empty text, so a caller cannot tell a bad index from their answer alone.
    EXPECT_EQ(plugin.SetParamValue(12, 0.5f), ffgl::kFailure);
    EXPECT_EQ(plugin.ParamValue(12), 0.f);
    EXPECT_STREQ(plugin.ParamDisplay(12), "");
    EXPECT_STREQ(plugin.ParamText(12), "");
    EXPECT_STREQ(plugin.ParamText(0), "");
    // Parameter 0 holds a number, so it has no text to read and refuses to be given one.
    EXPECT_EQ(plugin.SetParamText(0, "x"), ffgl::kFailure);
}

TEST(Parameters, DotSpacingRangeDisplay) {
    FxPlugin plugin;
    // The pitch grows with the square of the stored value, as in the look.
    const struct {
        float value;
        const char* expected;
    } spacing[] = {
        {0.f, "6 px"},   {0.25f, "9 px"},  // 6 + 54/16 = 9.375
        {0.5f, "20 px"},                   // 19.5, printed to the nearest even
        {0.7f, "32 px"},                   // 32.46
        {0.9f, "50 px"},                   // 49.74
        {1.f, "60 px"},
    };
    for (const auto& c : spacing) {
        // If the value were refused, the display would still show the previous row's value, so the
        // test stops here instead of comparing it.
        ASSERT_EQ(plugin.SetParamValue(0, c.value), ffgl::kSuccess);
        EXPECT_STREQ(plugin.ParamDisplay(0), c.expected) << c.value;
    }
}

TEST(ParameterDisplay, DisplayTextVariants) {
    char out[fx::params::kDisplayTextSize];
    // The display string reads "minimum|maximum|format". With the squared curve, 0.5 gives 10 + 10
    // x 0.25 = 12.50; the linear one gives 15.00. In the dB row, -1 + 2 x 0.75 = 0.5. A missing
    // format falls back to two decimals, but one that is present and empty prints nothing.
    const struct {
        const char* display;
        float value;
        const char* expected;
        // Rows that leave the curve out are linear.
        fx::DisplayCurve curve = fx::kDisplayLinear;
    } cases[] = {
        {"10|20|%.2f", 0.5f, "12.50", fx::kDisplaySquared},
        {"10|20", 0.5f, "15.00"},  // both numbers, no format part
        {"10|20|", 0.5f, ""},      // empty format
        {"0.5", 0.25f, "0.62"},    // only a minimum: max 1, "%.2f" (0.625 in float rounds down)
        {"-1|1|%.1f dB", 0.75f, "0.5 dB"},
        {"junk", 0.3f, "0.30"},  // nothing readable: 0..1
    };
    for (const auto& c : cases) {
        const ParamDef row = {"x", kFloat, 0.f, nullptr, nullptr, c.display, c.curve};
        fx::params::formatDisplay(row, c.value, out);
        EXPECT_STREQ(out, c.expected) << c.display;
    }
    // An option shows its number with two decimals, not the text of the chosen piece: 2 gives
    // "2.00", not "c".
    const ParamDef option = {"o", kOption, 0.f, nullptr, "a|b|c", nullptr, fx::kDisplayLinear};
    fx::params::formatDisplay(option, 2.f, out);
    EXPECT_STREQ(out, "2.00");
}

TEST(ParameterOptions, SplitKeepsEmptyPieces) {
    // The number of pieces is the number of separators plus one, so a trailing '|' adds an empty
    // piece. Dropping empty pieces would shift the index of later options. Null is treated like
    // empty text and gives one empty piece, not an empty list.
    const struct {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a|b|c", {"a", "b", "c"}},
        {"a||b", {"a", "", "b"}},
        {"a|", {"a", ""}},
        {"", {""}},
        {nullptr, {""}},
        {"|", {"", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(fx::params::splitOptions(c.text), c.pieces) << (c.text ? c.text : "(null)");
}

}  // namespace
