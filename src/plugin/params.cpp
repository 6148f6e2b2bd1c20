/*
 * Turns parameter rows into option texts, stored values and display text, with no state kept
 * between calls. A row's display string has the form minimum|maximum|format, and missing parts
 * fall back to 0, 1 and two decimals.
 */
#include "plugin/params.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace fx::params {

std::vector<std::string> splitOptions(const char* options) {
    std::vector<std::string> pieces;
    const char* text = options ? options : "";
    const char* start = text;
    for (const char* p = text;; ++p) {
        if (*p == '|' || *p == '\0') {
            // "a||b" gives "a", "" and "b"; the terminator also closes a piece, so the result is
            // never empty.
            pieces.emplace_back(start, static_cast<size_t>(p - start));
            if (*p == '\0') break;
            start = p + 1;
        }
    }
    return pieces;
}

float clampValue(const ParamDef& row, int optionCount, float value) {
    // Four options give a top of 3; with none the range shrinks to 0.
    const float top = row.type == kOption ? static_cast<float>(std::max(optionCount - 1, 0)) : 1.f;
    return std::clamp(value, 0.f, top);
}

void formatDisplay(const ParamDef& row, float value, char* out) {
    out[0] = '\0';
    if (row.type != kFloat || !row.display) {
        std::snprintf(out, kDisplayTextSize, "%.2f", static_cast<double>(value));
        return;
    }
    float minimum = 0.f;
    float maximum = 1.f;
    char format[kMaxFormatLength + 1] = "%.2f";
    float first = 0.f;
    float second = 0.f;
    const int read = std::sscanf(row.display, "%f|%f|", &first, &second);
    if (read >= 1) minimum = first;
    if (read == 2) {
        maximum = second;
        const char* bar = std::strchr(row.display, '|');
        const char* secondBar = bar ? std::strchr(bar + 1, '|') : nullptr;
        if (secondBar) {
            std::strncpy(format, secondBar + 1, kMaxFormatLength);
            // strncpy writes no terminator when the text fills all 47 characters.
            format[kMaxFormatLength] = '\0';
        }
    }
    // On a row from 0 to 100 a value of 0.5 shows as 50, or as 25 with the squared curve.
    const float along = row.displayCurve == kDisplaySquared ? value * value : value;
    const float shown = (maximum - minimum) * along + minimum;
    // The format comes from our own constant table, never from the host.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(out, kDisplayTextSize, format, static_cast<double>(shown));
#pragma GCC diagnostic pop
}

}  // namespace fx::params
