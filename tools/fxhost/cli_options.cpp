/*
 * Turns the argument lists of the info and render commands into option records and handles the
 * numbered file names of picture sequences. Both parsers go through the arguments once, store
 * options as they meet them and return at the first problem, so a failed parse can leave the
 * record partly filled. For patterns, sequencePattern builds one from a plain path, checkPattern
 * accepts or refuses one, and expandPattern relies on that check for its indexing.
 */
#include "cli_options.h"

#include "image_io.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace fxhost {

// Splits at the first x, so in 640x480x2 the height text is 480x2 and fails the digit test. A bad
// height leaves w already changed.
bool parseSize(const std::string& text, int& w, int& h) {
    const size_t x = text.find('x');
    if (x == std::string::npos || x == 0 || x + 1 >= text.size()) return false;
    auto side = [](const std::string& s, int& out) {
        // strtol alone would take signs and leading blanks, hence the digit test; six digits at
        // most cannot overflow a long.
        if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos) return false;
        const long v = std::strtol(s.c_str(), nullptr, 10);
        if (v < 1 || v > kMaxImageEdge) return false;
        out = static_cast<int>(v);
        return true;
    };
    return side(text.substr(0, x), w) && side(text.substr(x + 1), h);
}

bool parseNumber(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Parsing must have reached the end of the text, which refuses 60fps; inf, nan and an
    // overflowing 1e999 fail the finite test.
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool checkPattern(const std::string& pattern, bool& hasNumber) {
    hasNumber = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            ++i;
            continue;
        }
        // Takes at most three digits, which bounds the width at 999 for expandPattern: %004d
        // passes, while %0004d stops on the 4 and is refused.
        size_t j = i + 1;
        while (j < pattern.size() && j - i <= 3 && std::isdigit(static_cast<unsigned char>(pattern[j]))) ++j;
        if (j >= pattern.size() || pattern[j] != 'd' || hasNumber) return false;
        hasNumber = true;
        i = j;
    }
    return true;
}

// Looks past a percent sign without a bounds test, so the pattern must have passed checkPattern.
// With out_%04d.png and 7, the width comes to 4 and three zeros give out_0007.png; 12345 is wider
// than 4 and stays whole.
std::string expandPattern(const std::string& pattern, int number) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            out += pattern[i];
            continue;
        }
        if (pattern[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        const bool zeroPad = pattern[j] == '0';
        int width = 0;
        while (std::isdigit(static_cast<unsigned char>(pattern[j]))) width = width * 10 + (pattern[j++] - '0');
        std::string digits = std::to_string(number);
        if (static_cast<int>(digits.size()) < width)
            digits.insert(0, static_cast<size_t>(width) - digits.size(), zeroPad ? '0' : ' ');
        out += digits;
        i = j;
    }
    return out;
}

std::string sequencePattern(const std::string& path) {
    std::string escaped;
    // Percent signs are doubled first, so that the conversion added below is the only one: 50%.png
    // becomes 50%%_%04d.png.
    for (char c : path) escaped += (c == '%') ? std::string("%%") : std::string(1, c);
    const size_t slash = escaped.find_last_of('/');
    const size_t dot = escaped.find_last_of('.');
    // A dot before the last slash belongs to a directory, so out.d/frame becomes out.d/frame_%04d.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return escaped + "_%04d";
    return escaped.substr(0, dot) + "_%04d" + escaped.substr(dot);
}

std::string parseInfo(const std::vector<std::string>& args, InfoOptions& o) {
    for (const auto& a : args) {
        if (a == "--json")
            o.json = true;
        else if (a == "--gl-debug")
            o.glDebug = true;
        else if (a.rfind("--", 0) == 0)
            return "unknown option '" + a + "' for info";
        else if (o.plugin.empty())
            o.plugin = a;
        else
            return "unexpected argument '" + a + "'";
    }
    if (o.plugin.empty()) return "info needs a plugin path";
    return {};
}

std::string parseRender(const std::vector<std::string>& args, RenderOptions& o) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves the outer index on, so the loop does not read the value as an argument. Even text
        // starting with two dashes is taken.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--realtime") {
            o.realtime = true;
        } else if (a == "--only-last") {
            o.onlyLast = true;
        } else if (a == "--gl-debug") {
            o.glDebug = true;
        } else if (a == "--alpha") {
            o.alpha = true;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--in" || a == "--out" || a == "--size" || a == "--frames" || a == "--fps" || a == "--set" ||
                   a == "--bpm" || a == "--phase" || a == "--texture-pad" || a == "--fit") {
            if (!value(v)) return a + " needs a value";
            double num = 0;
            // The final else takes whatever the other branches leave, so an option added to the
            // list above needs its own branch or it is handled as --set.
            if (a == "--in") {
                o.in = v;
            } else if (a == "--out") {
                o.out = v;
            } else if (a == "--size") {
                if (!parseSize(v, o.width, o.height))
                    return "bad size '" + v + "': expected WxH, each 1.." + std::to_string(kMaxImageEdge);
            } else if (a == "--fit") {
                if (!parseFitMode(v, o.fit))
                    return "bad --fit '" + v + "': expected contain, cover or stretch (also called fill)";
            } else if (a == "--texture-pad") {
                if (!parseSize(v, o.padWidth, o.padHeight))
                    return "bad texture size '" + v + "': expected WxH, each 1.." + std::to_string(kMaxImageEdge);
            } else if (a == "--frames") {
                // Range and wholeness are tested before the cast, so the int can hold the number;
                // 1e3 passes as 1000, 2.5 is refused.
                if (!parseNumber(v, num) || num != std::floor(num) || num < 1 || num > kMaxFrames)
                    return "bad frame count '" + v + "': expected 1.." + std::to_string(kMaxFrames);
                o.frames = static_cast<int>(num);
                o.framesGiven = true;
            } else if (a == "--fps") {
                if (!parseNumber(v, num) || num <= 0 || num > kMaxFps)
                    return "bad frame rate '" + v + "': expected a number above 0, at most 1000";
                o.fps = num;
                o.fpsGiven = true;
            } else if (a == "--bpm") {
                if (!parseNumber(v, num)) return "bad tempo '" + v + "'";
                o.bpm = num;
            } else if (a == "--phase") {
                if (!parseNumber(v, num)) return "bad bar phase '" + v + "'";
                o.phase = num;
            } else {  // --set NAME=VALUE; names may hold '=' themselves ("Bright = Big")
                // Bright = Big=0.5 gives the name Bright = Big and the value 0.5. The value may be
                // empty but cannot hold an equals sign.
                const size_t eq = v.find_last_of('=');
                if (eq == std::string::npos || eq == 0) return "bad --set '" + v + "': expected NAME=VALUE";
                o.sets.emplace_back(v.substr(0, eq), v.substr(eq + 1));
            }
        } else if (a.rfind("--", 0) == 0) {
            return "unknown option '" + a + "' for render";
        } else if (o.plugin.empty()) {
            o.plugin = a;
        } else {
            return "unexpected argument '" + a + "'";
        }
    }
    if (o.plugin.empty()) return "render needs a plugin path";
    if (o.in.empty()) return "render needs --in FILE";
    if (o.out.empty()) return "render needs --out FILE";
    return {};
}

}  // namespace fxhost
