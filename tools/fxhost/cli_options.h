// fxhost's command line, parsed into plain records: the info and render
// options, and the output-name patterns of picture sequences. No GL, no files.
#pragma once

#include "picture_fit.h"

#include <string>
#include <utility>
#include <vector>

namespace fxhost {

inline constexpr int kMaxFrames = 1000000;
inline constexpr double kMaxFps = 1000.0;

struct InfoOptions {
    std::string plugin;
    bool json = false;
    bool glDebug = false;  // a debug context; the driver's reports go to stderr
};

struct RenderOptions {
    std::string plugin, in, out;
    int width = 0, height = 0;  // 0: the picture's size
    int frames = 1;
    bool framesGiven = false;
    double fps = 60.0;
    bool fpsGiven = false;
    bool realtime = false;
    bool onlyLast = false;
    bool glDebug = false;
    // A picture of another shape than --size keeps its shape, inside the frame.
    FitMode fit = FitMode::kContain;
    bool alpha = false;    // a movie that keeps alpha (ProRes 4444 in .mov)
    bool verbose = false;  // ffmpeg's own lines as they come
    std::vector<std::pair<std::string, std::string>> sets;
    double bpm = 120.0, phase = 0.0;
    int padWidth = 0, padHeight = 0;
};

// Both parsers take the arguments after the command word and return an empty
// text on success, else the reason for a usage error.
std::string parseInfo(const std::vector<std::string>& args, InfoOptions& o);
std::string parseRender(const std::vector<std::string>& args, RenderOptions& o);

// "WxH", each side 1..kMaxImageEdge, digits only.
bool parseSize(const std::string& text, int& w, int& h);
// A whole text that is a finite number.
bool parseNumber(const std::string& text, double& out);

// Validates an output pattern: at most one "%d"-style conversion ("%d",
// "%4d", "%04d"), "%%" for a literal percent sign, nothing else.
bool checkPattern(const std::string& pattern, bool& hasNumber);
// Expands a pattern that checkPattern accepted; never handed to printf.
std::string expandPattern(const std::string& pattern, int number);
// out.png -> out_%04d.png (literal percent signs escaped).
std::string sequencePattern(const std::string& path);

}  // namespace fxhost
