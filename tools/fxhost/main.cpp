// fxhost: a headless FFGL 2.x host for the command line.
//
//   fxhost info PLUGIN [--json]
//   fxhost render PLUGIN --in FILE --out FILE [options]
//
// Exit status: 0 success, 1 the plugin or a file failed, 2 bad command line.
#include "cli_options.h"
#include "gl_debug.h"
#include "headless_gl.h"
#include "image_io.h"
#include "platform.h"
#include "plugin_host.h"
#include "video_io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using fxhost::Image;
using fxhost::kMaxFrames;
using fxhost::PluginHost;
using fxhost::RenderOptions;

// Both values are part of the contract in the usage text, so scripts may test them; success is
// returned as a plain 0.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Output size the info command gives its instance; only display texts are asked.
constexpr int kInfoInstanceSize = 64;
// Below this many frames a progress bar would only flicker.
constexpr int kProgressMinFrames = 20;

// Printed with fputs, not printf, so the percent signs in "out_%05d.png" and "Mix=50%" stand
// single here. Limits, defaults and option names are typed in by hand: a change in the option
// parsing needs the matching change in this text.
const char* const kUsage =
    "usage:\n"
    "  fxhost info PLUGIN [--json] [--gl-debug]\n"
    "  fxhost render PLUGIN --in FILE --out FILE [--size WxH] [--fit contain|cover|stretch] [--frames N]\n"
    "                [--fps F] [--realtime] [--set \"NAME=VALUE\"]... [--bpm B] [--phase P]\n"
    "                [--texture-pad WxH] [--only-last] [--alpha] [--verbose] [--gl-debug]\n"
    "\n"
    "  PLUGIN        the plugin library, e.g. build/default/src/VJZorvFX_Pinprint.so (or the .dll on\n"
    "                Windows); a bare file name means the file in the current folder\n"
    "  --in          PNG or JPEG still (a file of at most 128 MiB; at most 16384 pixels a side and\n"
    "                67108864 pixels in all, e.g. 8192x8192 or 16384x4096), or a video (.mp4 .mov\n"
    "                .avi .mkv .webm .m4v, through ffmpeg); a video gives one input frame per output\n"
    "                frame, all of them unless --frames\n"
    "  --out         .png: a picture; with --frames > 1 the frame number (from 1) goes into the\n"
    "                name: out.png -> out_0001.png ..., or give a pattern such as out_%05d.png.\n"
    "                .mp4 .m4v .mkv: an H.264 movie (4:2:0, high profile, CRF 18) that every player\n"
    "                plays; an odd width or height gets one more column or row, a copy of the last.\n"
    "                .mov: the same, or ProRes 4444 with alpha when the first frame has\n"
    "                transparency (or with --alpha). Checked before rendering: a name of another\n"
    "                kind, a missing folder or one that takes no file is an error\n"
    "  --size        output size (default: the picture's size)\n"
    "  --fit         a picture of another shape than --size: contain (the default) scales it to fit\n"
    "                inside the frame, with black bars on two sides; cover scales it to fill the\n"
    "                frame and cuts off what reaches past two sides; stretch (or fill) stretches it\n"
    "                to the frame. One line says what was done when the shapes differ\n"
    "  --fps         frames per second of host time (default: the video's rate, else 60)\n"
    "  --realtime    pace frames at --fps on the wall clock, as a live host does. A plugin that\n"
    "                analyses on a worker thread (Pinprint's \"Person\" on \"Auto\" or \"AI Person\")\n"
    "                shows its result only after a few frames: render a short clip and keep the last,\n"
    "                --frames 20 --fps 30 --realtime --only-last\n"
    "  --set         parameter by its exact name: a number (the stored value, 0..1, or an option\n"
    "                index); for a switch on/off, true/false or yes/no; for an option its text\n"
    "                (any case), e.g. --set \"Shape=diamond\"; for a slider a percentage of its range,\n"
    "                e.g. --set \"Mix=50%\". A value the plugin clamps is reported as a warning\n"
    "  --bpm --phase tempo and bar phase at frame 1 (default 120 and 0; a phase outside 0..1 is\n"
    "                reported as a warning and its fraction used); the phase advances with host time\n"
    "  --texture-pad put the picture into a larger texture of WxH\n"
    "  --only-last   write only the last frame, to exactly --out\n"
    "  --alpha       a .mov keeps alpha (ProRes 4444) even when the first frame is opaque\n"
    "  --verbose     show ffmpeg's own lines as they come (otherwise folded into fxhost's)\n"
    "  --gl-debug    a debug GL context: prints the GL version and renderer, and every error and\n"
    "                warning the driver reports (\"fxhost: gl: TYPE, SEVERITY, SOURCE: TEXT\")\n"
    "\n"
    "Each frame: host time (code 20), tempo (38), the frame (17), then parameter events (46) and\n"
    "visibility (45), as a host polls them. The timing line gives the plugin's frame call apart from\n"
    "the driver's finishing of the frame (glFinish) after it. Exit status: 0 done, 1 the plugin or a\n"
    "file failed (one \"fxhost: error:\" line; no half-written file is left; the frames of a PNG\n"
    "sequence written before the failure are kept, and the error says how many), 2 bad command line\n"
    "or an --out that cannot be written.\n";

// Callback handed to enableGlDebugOutput(). The second parameter is the user pointer, which
// startGlDebug() passes as null and nothing here needs.
void printGlMessage(const fxhost::GlDebugMessage& message, void*) {
    std::fprintf(stderr, "fxhost: gl: %s\n", fxhost::describeGlMessage(message).c_str());
}

// With --gl-debug: the context in use and, from now on, the driver's reports.
void startGlDebug(const fxhost::HeadlessGl& gl) {
    // Needs a context that create() has already made; both commands call this directly after it.
    std::fprintf(stderr, "fxhost: GL %s\n", gl.describe().c_str());
    // A driver without debug output costs only the reports: a line says so and the command carries
    // on.
    if (!fxhost::enableGlDebugOutput(&printGlMessage, nullptr))
        std::fprintf(stderr, "fxhost: this GL driver offers no debug output\n");
}

// Returns the exit status, so a caller can print and leave in one statement: return
// usageError(why).
int usageError(const std::string& message) {
    std::fprintf(stderr, "fxhost: error: %s (see fxhost --help)\n", message.c_str());
    return kExitUsage;
}

// For failures that need no ordered cleanup. Once runRender() has a GL context it leaves through
// its finish lambda instead, which prints the same prefix.
int failure(const std::string& message) {
    std::fprintf(stderr, "fxhost: error: %s\n", message.c_str());
    return kExitFailure;
}

// Goes to stderr like the errors but leaves the exit status alone, so a run with warnings can
// still end in 0.
void warning(const std::string& message) { std::fprintf(stderr, "fxhost: warning: %s\n", message.c_str()); }

// Returns the text with its surrounding quotes, ready to be put after a key. Bytes from 0x80 up
// are copied unchanged, so UTF-8 names stay UTF-8.
std::string jsonString(const std::string& s) {
    std::string out = "\"";
    // The loop variable must be unsigned: where char is signed, a byte such as 0xC3 would be
    // negative, pass the test for control characters below and be escaped by mistake.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// For JSON: nine significant digits are enough to read a 32-bit float back exactly, at the price
// of output such as 0.330000013 for 0.33.
std::string number(double v) {
    // JSON has no notation for NaN or infinity, so these become null.
    if (!std::isfinite(v)) return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// For people: six significant digits (0.33 rather than 0.330000013).
std::string shortNumber(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// Labels for the text output alone; the JSON output gives the bare codes. An unlisted code shows
// as "?" beside its number, so nothing is lost.
const char* capabilityName(uint32_t code) {
    switch (code) {
    case ffgl::kCapSetTime: return "set time";
    case ffgl::kCapMinInputFrames: return "minimum inputs";
    case ffgl::kCapMaxInputFrames: return "maximum inputs";
    case ffgl::kCapTopLeftTextureOrientation: return "top-left texture orientation";
    default: return "?";
    }
}

// `displays` runs parallel to info.params but may be empty, when no GL context or instance could
// be made. The lines then lack their "shows" part and the rest is printed as usual.
void printInfoText(const fxhost::PluginInfo& info, const std::vector<std::string>& displays) {
    std::printf("id           %s\n", info.id.c_str());
    std::printf("name         %s\n", info.name.c_str());
    std::printf("api          %u.%u\n", info.apiMajor, info.apiMinor);
    // Plugin version, description and about text exist only with the extended info. Their lines
    // are left out otherwise, rather than printed as zeros or blanks.
    if (info.hasExtendedInfo) std::printf("version      %u.%u\n", info.pluginMajor, info.pluginMinor);
    std::printf("type         %u%s\n", info.type, info.type == ffgl::kPluginTypeEffect ? " (effect)" : "");
    if (info.hasExtendedInfo) {
        std::printf("description  %s\n", info.description.c_str());
        std::printf("about        %s\n", info.about.c_str());
    }
    for (const auto& c : info.capabilities)
        std::printf("capability   %u (%s): %u\n", c.code, capabilityName(c.code), c.answer);
    std::printf("parameters   %zu\n", info.params.size());
    for (size_t i = 0; i < info.params.size(); ++i) {
        const auto& p = info.params[i];
        std::printf("  %2u \"%s\"  %s", p.index, p.name.c_str(), p.typeKnown ? fxhost::paramTypeName(p.type) : "?");
        if (p.typeKnown) std::printf(" (%u)", p.type);
        // The c_str() of the temporary string is valid here because the temporary lives until the
        // whole printf statement ends. Storing that pointer for a later statement would leave it
        // dangling.
        std::printf("  default %s", p.defaultKnown ? shortNumber(p.defaultValue).c_str() : "?");
        if (p.rangeKnown) std::printf("  range %s..%s", shortNumber(p.minimum).c_str(), shortNumber(p.maximum).c_str());
        if (!p.group.empty()) std::printf("  group \"%s\"", p.group.c_str());
        if (i < displays.size()) std::printf("  shows \"%s\"", displays[i].c_str());
        std::printf("\n");
        // optionValues is read with the index of optionTexts, so the two lists must have the same
        // length and order.
        for (size_t j = 0; j < p.optionTexts.size(); ++j)
            std::printf("       option %s \"%s\"\n", shortNumber(p.optionValues[j]).c_str(), p.optionTexts[j].c_str());
    }
}

// Builds the whole document in one string and writes it at the end. Each list entry puts the
// separator before itself, which avoids a trailing comma that JSON would reject. Unknown numbers
// become null, while an unknown range or display text leaves its key out.
void printInfoJson(const fxhost::PluginInfo& info, const std::vector<std::string>& displays) {
    std::string o = "{\n";
    o += "  \"id\": " + jsonString(info.id) + ",\n";
    o += "  \"name\": " + jsonString(info.name) + ",\n";
    o += "  \"apiVersion\": [" + std::to_string(info.apiMajor) + ", " + std::to_string(info.apiMinor) + "],\n";
    if (info.hasExtendedInfo) {
        o += "  \"pluginVersion\": [" + std::to_string(info.pluginMajor) + ", " + std::to_string(info.pluginMinor) +
             "],\n";
        o += "  \"description\": " + jsonString(info.description) + ",\n";
        o += "  \"about\": " + jsonString(info.about) + ",\n";
    }
    o += "  \"type\": " + std::to_string(info.type) + ",\n";
    o += "  \"capabilities\": {";
    // Object keys must be strings in JSON, so the numeric codes are quoted. Codes 1 and 2 with
    // answers 0 and 1 would give {"1": 0, "2": 1}.
    for (size_t i = 0; i < info.capabilities.size(); ++i)
        o += (i ? ", \"" : "\"") + std::to_string(info.capabilities[i].code) +
             "\": " + std::to_string(info.capabilities[i].answer);
    o += "},\n  \"parameters\": [";
    for (size_t i = 0; i < info.params.size(); ++i) {
        const auto& p = info.params[i];
        // The first entry opens with a line break alone, later ones with a comma and a line break.
        o += i ? ",\n    {" : "\n    {";
        o += "\"index\": " + std::to_string(p.index) + ", \"name\": " + jsonString(p.name);
        o += ", \"type\": " + (p.typeKnown ? std::to_string(p.type) : std::string("null"));
        o += ", \"typeName\": " + jsonString(p.typeKnown ? fxhost::paramTypeName(p.type) : "?");
        o += ", \"default\": " + (p.defaultKnown ? number(p.defaultValue) : std::string("null"));
        o += ", \"group\": " + jsonString(p.group);
        if (p.rangeKnown) o += ", \"minimum\": " + number(p.minimum) + ", \"maximum\": " + number(p.maximum);
        if (i < displays.size()) o += ", \"display\": " + jsonString(displays[i]);
        // An option parameter gets its "options" key even when the list is empty, so a reader can
        // count on it for that type.
        if (p.typeKnown && p.type == ffgl::kTypeOption) {
            o += ", \"options\": [";
            // The std::string in the expression below is needed: without it two character pointers
            // would be added, which does not compile.
            for (size_t j = 0; j < p.optionTexts.size(); ++j)
                o += (j ? ", " : "") + std::string("{\"text\": ") + jsonString(p.optionTexts[j]) +
                     ", \"value\": " + number(p.optionValues[j]) + "}";
            o += "]";
        }
        o += "}";
    }
    // With no parameters the bracket closes on the same line, giving "parameters": [], otherwise
    // on a line of its own.
    o += info.params.empty() ? "]\n}\n" : "\n  ]\n}\n";
    std::fputs(o.c_str(), stdout);
}

// Prints what the plugin library itself tells even when no instance can be made: the instance
// error is held back until the information is out, and then still makes the exit status 1.
int runInfo(const std::vector<std::string>& args) {
    fxhost::InfoOptions o;
    if (const std::string why = fxhost::parseInfo(args, o); !why.empty()) return usageError(why);
    const std::string& pluginPath = o.plugin;
    const bool json = o.json;

    // Switched on before load(), so that it is already in force while the plugin is being loaded.
    PluginHost::setLogEcho(true);
    // Declared before the host so that the context outlives it: locals are destroyed in reverse
    // order.
    fxhost::HeadlessGl gl;
    PluginHost host;
    if (!host.load(pluginPath)) return failure(host.error());

    // Display texts need an instance, and an instance needs a GL context.
    std::vector<std::string> displays;
    // Stays empty on success; a non-empty text is reported after the printing and decides the exit
    // status.
    std::string instanceError;
    // A missing context is no reason to stop here, unlike in runRender(): only the display texts
    // depend on it.
    const bool haveGl = gl.create(o.glDebug);
    if (haveGl && o.glDebug) startGlDebug(gl);
    if (!haveGl) {
        instanceError = "no GL context for display texts: " + gl.error();
    } else if (!host.createInstance(kInfoInstanceSize, kInfoInstanceSize)) {
        instanceError = host.error();
    } else {
        // Filled in the order of info().params, since both print functions look a display up by
        // the parameter's position.
        for (const auto& p : host.info().params) displays.push_back(host.paramDisplay(p.index));
    }
    if (json)
        printInfoJson(host.info(), displays);
    else
        printInfoText(host.info(), displays);
    // printf only buffers: a full disk or a closed pipe shows at the flush.
    const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    // Saved at once, because unloading the plugin and destroying the context may overwrite errno
    // before the message is built.
    const int writeErrno = errno;
    // The plugin goes first, while the GL context its instance was made in still exists.
    host.unload();
    gl.destroy();
    // Tested before the instance error: if the output was lost, that is the failure to report.
    if (!written) return failure(std::string("cannot write to standard output: ") + std::strerror(writeErrno));
    if (!instanceError.empty()) return failure(instanceError);
    return 0;
}

// Only the difference of two calls is used, so the starting point of the count does not matter.
double cpuSeconds() { return fxhost::platform::processCpuSeconds(); }

// Redraws one terminal line: the carriage return goes back to its start, and the line feed comes
// only with the last frame. `total` must not be zero, which the caller ensures by asking for at
// least kProgressMinFrames.
void drawProgress(int done, int total) {
    constexpr int kBarWidth = 40;
    // Multiplies before dividing to keep the fraction, and in long long so that a large frame
    // count cannot overflow. Frame 7 of 20 gives 7 * 40 / 20 = 14 signs and 26 spaces.
    const int filled = static_cast<int>(static_cast<long long>(done) * kBarWidth / total);
    std::fprintf(stderr, "\r[%.*s%*s] %d/%d", filled, "========================================", kBarWidth - filled, "",
                 done, total);
    if (done == total) std::fputc('\n', stderr);
    std::fflush(stderr);
}

// A warning when the plugin kept another value than the one asked for.
std::string clampWarning(const fxhost::ParamInfo& p, const fxhost::ParamSetting& set) {
    // An option is judged by its index, not by minimum and maximum: three texts give the range
    // 0..2. The test for an empty list also keeps size() - 1 from wrapping around.
    const bool option = p.typeKnown && p.type == ffgl::kTypeOption && !p.optionTexts.empty();
    const float lo = option ? 0.f : p.minimum;
    const float hi = option ? static_cast<float>(p.optionTexts.size() - 1) : p.maximum;
    const std::string range =
        option ? "option indices 0.." + shortNumber(hi) : shortNumber(lo) + ".." + shortNumber(hi);
    const std::string asked = "\"" + p.name + "\" = " + shortNumber(set.requested);
    // With the stored value known, the comparison with the request settles it. Asking 1.5 of a
    // 0..1 slider that then holds 1 gives: "Mix" = 1.5 is outside 0..1; the plugin clamped it to
    // 1.
    if (set.storedKnown) {
        if (set.stored == set.requested) return {};
        return asked + " is outside " + range + "; the plugin clamped it to " + shortNumber(set.stored);
    }
    // The stored value is unknown here, so the range alone has to decide, and the text says "may
    // clamp" instead of "clamped".
    if (set.requested >= lo && set.requested <= hi) return {};
    return asked + " is outside " + range + "; the plugin may clamp it";
}

// Analysing modes of a "Person" parameter (this project's plugin): they find
// the performer on a worker thread, whose first result arrives some 170 ms
// after the first frame. Frames rendered faster than real time come before it.
bool analysesPerson(PluginHost& host) {
    // Plugins without such a parameter give a negative index and are not affected by this check.
    const int index = host.findParam("Person");
    if (index < 0) return false;
    const fxhost::ParamInfo& p = host.info().params[static_cast<size_t>(index)];
    // Asks for the value in force now, so the call has to come after the --set values have been
    // applied.
    float value = 0.f;
    if (!host.paramValue(p.index, value)) return false;
    // The value arrives as a float and is rounded to the nearest index; the range check after it
    // covers negative values and those past the last text.
    const long option = std::lround(value);
    if (option < 0 || static_cast<size_t>(option) >= p.optionTexts.size()) return false;
    const std::string& text = p.optionTexts[static_cast<size_t>(option)];
    return text == "Auto" || text == "AI Person";
}

// Why --out cannot be written, or empty. Checked before anything is read or
// rendered; `outPattern` is the numbered name of a sequence, if any.
std::string outputProblem(const RenderOptions& o, const std::string& outPattern) {
    // For a sequence the first name stands for the rest: out_%04d.png is checked as out_0001.png.
    // The messages below still quote --out as the user typed it.
    const std::string first = outPattern.empty() ? o.out : fxhost::expandPattern(outPattern, 1);
    const bool png = fxhost::hasExtension(first, ".png");
    // With an error code is_directory() reports false for a path it cannot examine, where the
    // other overload would throw.
    std::error_code ec;
    // back() needs a non-empty name. A folder skips the format checks, so that outputPathProblem()
    // below judges it as a path and the user is not told about a file extension.
    const bool folder = first.back() == '/' || std::filesystem::is_directory(first, ec);
    if (!png && !fxhost::isMovieOutPath(first) && !folder) {
        const std::string extension = std::filesystem::path(first).extension().string();
        // "out" has the extension "" and "out." has ".": neither names a format, so the message
        // lists the formats instead of quoting a meaningless extension.
        if (extension.empty() || extension == ".")
            return "--out '" + o.out + "' names no file format; fxhost writes " + fxhost::kOutputFormats;
        return "--out '" + o.out + "': fxhost cannot write " + extension + " files; it writes " +
               fxhost::kOutputFormats;
    }
    if (!png && !folder && !fxhost::kVideoSupported)
        return "--out '" + o.out + "': this build of fxhost writes no movies (no ffmpeg here); give a .png name";
    // PNG output keeps alpha anyway, so --alpha is accepted there without effect; it is refused
    // only for movie names whose format cannot hold it.
    if (o.alpha && !png && !folder && !fxhost::movieCanKeepAlpha(first))
        return "--alpha: an H.264 movie (" + std::filesystem::path(first).extension().string() +
               ") keeps no alpha; write a .mov (ProRes 4444) or .png";
    // Comes last, so a wrong kind of file is reported before any trouble with the folder or the
    // file itself.
    if (const std::string why = fxhost::outputPathProblem(first); !why.empty()) return "--out '" + o.out + "': " + why;
    return {};
}

// Prints like failure() but returns the usage status, because the help text promises 2 for an
// --out that cannot be written. It omits the hint to --help, which would not help with a missing
// folder.
int outputError(const std::string& message) {
    std::fprintf(stderr, "fxhost: error: %s\n", message.c_str());
    return kExitUsage;
}

// Adds what ffmpeg reported, if anything, so that a broken file can be told from one that merely
// holds no pictures.
std::string noFramesMessage(const std::string& path, const fxhost::VideoReader& video) {
    const std::string said = video.damage();
    return "no frames in video '" + path + "'" + (said.empty() ? "" : " (ffmpeg: " + said + ")");
}

// Names the listed count only when it is higher than what was decoded: 90 frames out of a listed
// 120 read "90 frame(s) of the 120 it lists".
std::string damageMessage(const std::string& path, const fxhost::VideoReader& video, int frames) {
    std::string counted = std::to_string(frames) + " frame(s)";
    if (video.listedFrames() > frames) counted += " of the " + std::to_string(video.listedFrames()) + " it lists";
    return "'" + path + "' is damaged: ffmpeg decoded " + counted + ", and reported: " + video.damage();
}

// Alpha is the fourth byte of each pixel, hence the start at 3 and the step of 4. A single value
// below 255 is enough and ends the search; an opaque frame is scanned to its end.
bool hasTransparency(const Image& frame) {
    for (size_t i = 3; i < frame.rgba.size(); i += 4)
        if (frame.rgba[i] != 255) return true;
    return false;
}

// The advice depends on the name. A .mov reaches this when its first frame was opaque and a later
// one is not: the codec is fixed by then, so --alpha has to be given at the start. Other movie
// names need another kind of file.
std::string transparencyMessage(const std::string& out, int frame) {
    const std::string said = "frame " + std::to_string(frame) +
                             " has transparency, which an H.264 movie cannot keep: it is composited on black; ";
    if (fxhost::movieCanKeepAlpha(out)) return said + "add --alpha for ProRes 4444 with alpha";
    return said + "for alpha write a .mov (ProRes 4444) or a .png sequence";
}

// Meant for a call where at least one side was padded; the last case therefore means the height
// alone. A 641x360 frame written as 642x360 reads "the last column repeated".
std::string paddingMessage(int w, int h, int paddedW, int paddedH) {
    const std::string what = paddedW != w && paddedH != h ? "the last column and row repeated"
                             : paddedW != w               ? "the last column repeated"
                                                          : "the last row repeated";
    return "H.264 takes even sides only: the " + std::to_string(w) + "x" + std::to_string(h) +
           " frames are written as " + std::to_string(paddedW) + "x" + std::to_string(paddedH) + ", " + what;
}

// Takes a copy because sorting would disturb the caller's per-frame order. An even count averages
// the two middle values: 1, 2, 4, 9 gives 3.
double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// max_element() returns the end iterator for an empty vector, which must not be dereferenced,
// hence the 0.
double maximum(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

// Works from cheap checks to costly steps: command line, output name, input, plugin and parameter
// names, then GL, the instance and the frame loop. Mistakes thus show before any rendering. Up to
// the GL context errors return directly; after it they go through finish() or failAt(), which
// release things in order.
int runRender(const std::vector<std::string>& args) {
    RenderOptions o;
    if (const std::string why = fxhost::parseRender(args, o); !why.empty()) return usageError(why);
    // A warning and not an error, since the fraction is still usable. Subtracting floor() also
    // handles negative phases: 1.25 becomes 0.25 and -0.25 becomes 0.75.
    if (o.phase < 0.0 || o.phase > 1.0) {
        char text[160];
        std::snprintf(text, sizeof text, "--phase %g is outside 0..1: the bar starts at phase %g, its fraction",
                      o.phase, o.phase - std::floor(o.phase));
        warning(text);
    }
    // Set by checkPattern(): whether the name carries a frame number of its own.
    bool hasNumber = false;
    if (!fxhost::checkPattern(o.out, hasNumber))
        return usageError("bad output pattern '" + o.out + "': only one %d, %4d or %04d, and %% are allowed");
    const bool videoIn = fxhost::isVideoPath(o.in);
    const bool videoOut = fxhost::isMovieOutPath(o.out);
    // Every frame gets its own file unless only the last one is wanted; a
    // video without --frames gives all its frames.
    const bool sequence = (o.framesGiven ? o.frames > 1 : videoIn) && !o.onlyLast && !videoOut;
    // A name with its own number serves as the pattern, even for one frame; a plain name gets one
    // only for a sequence. An empty pattern tells the code below to use --out as it stands.
    const std::string outPattern = hasNumber ? o.out : sequence ? fxhost::sequencePattern(o.out) : std::string();
    // The output is checked before anything is read or rendered.
    if (const std::string why = outputProblem(o, outPattern); !why.empty()) return outputError(why);

    // Holds the still, or the current video frame. The first frame is read before any GL work
    // because its size decides the defaults for the output and the texture.
    Image picture;
    // Shared by the steps below and captured by the saving lambdas, which leave their reason here
    // when they return false. Read it before another call can overwrite it.
    std::string why;
    fxhost::VideoReader video;
    if (videoIn) {
        if (!video.open(o.in, why, o.verbose)) return failure(why);
        // This consumes frame 1, which is why the loop reads from the video only from its second
        // pass on.
        if (!video.read(picture)) return failure(noFramesMessage(o.in, video));
        // An explicit --fps wins, and a video that gives no usable rate leaves the default in
        // place.
        if (!o.fpsGiven && video.fps() > 0) o.fps = video.fps();
        if (!o.framesGiven) o.frames = kMaxFrames;  // until the video ends
    } else if (!fxhost::loadImage(o.in, picture, why)) {
        return failure(why);
    }

    // A size of 0 means the option was not given, and the picture's own size takes its place.
    const int outW = o.width ? o.width : picture.width;
    const int outH = o.height ? o.height : picture.height;
    const int texW = o.padWidth ? o.padWidth : picture.width;
    const int texH = o.padHeight ? o.padHeight : picture.height;
    // Can be checked only now that the picture's size is known, though it is still a mistake in
    // the command line and gets that status.
    if (texW < picture.width || texH < picture.height)
        return usageError("--texture-pad " + std::to_string(texW) + "x" + std::to_string(texH) +
                          " is smaller than the picture (" + std::to_string(picture.width) + "x" +
                          std::to_string(picture.height) + ")");
    const fxhost::Placement where = fxhost::placePicture(o.fit, picture.width, picture.height, outW, outH);
    // True when the picture must first be drawn into a frame of the output's shape. With equal
    // shapes, or with stretch, the plugin gets the picture's own texture.
    const bool fitted = !where.sameShape && o.fit != fxhost::FitMode::kStretch;
    // The padding belongs to the picture's texture, but a fitted picture reaches the plugin
    // through the layer. The padding would silently have no effect there, so the combination is
    // refused.
    if (fitted && (o.padWidth || o.padHeight))
        return usageError("--texture-pad hands the plugin the picture itself, but --fit " +
                          std::string(fxhost::fitModeName(o.fit)) +
                          " hands it a frame of another shape: add --fit stretch, or give a --size of the picture's "
                          "shape");
    if (const std::string placed = fxhost::describePlacement(o.fit, where, picture.width, picture.height, outW, outH);
        !placed.empty()) {
        // Stretching distorts the picture and so counts as a warning; bars or a cut are what the
        // fit mode asks for and get a plain note.
        if (o.fit == fxhost::FitMode::kStretch)
            warning(placed);
        else
            std::fprintf(stderr, "fxhost: %s\n", placed.c_str());
    }

    PluginHost::setLogEcho(true);
    PluginHost host;
    if (!host.load(o.plugin)) return failure(host.error());
    // Names are checked before any GL work so that a typo fails fast.
    for (const auto& [name, value] : o.sets)
        if (host.findParam(name) < 0) {
            host.setParam(name, value);  // fails and lists the names
            return failure(host.error());
        }

    fxhost::HeadlessGl gl;
    if (!gl.create(o.glDebug)) return failure("no GL context: " + gl.error());
    if (o.glDebug) startGlDebug(gl);
    fxhost::InputTexture input;
    fxhost::FittedInput layer;
    fxhost::OutputTarget target;
    fxhost::VideoWriter writer;
    // The single way out from here on, for success too, with an empty message. The order matters:
    // textures, target and plugin are released while the context still exists, and the context
    // goes last. It may run before some of these were created or after the writer was closed, so
    // each close() and release() has to accept that.
    auto finish = [&](int code, const std::string& message) {
        if (!message.empty()) std::fprintf(stderr, "fxhost: error: %s\n", message.c_str());
        video.close();
        std::string ignored;
        writer.close(ignored);
        input.release();
        layer.release();
        target.release();
        host.unload();
        gl.destroy();
        return code;
    };

    // Needs the context made above, and comes before the --set values, which are applied to this
    // instance.
    if (!host.createInstance(outW, outH)) return finish(kExitFailure, host.error());
    // Applied in command-line order, so a name given twice ends with its later value set last.
    for (const auto& [name, value] : o.sets) {
        fxhost::ParamSetting set;
        if (!host.setParam(name, value, &set)) return finish(kExitFailure, host.error());
        if (const std::string clamped = clampWarning(host.info().params[set.index], set); !clamped.empty())
            warning(clamped);
    }
    // Asked after the loop above, because a --set may have switched "Person" to or from an
    // analysing mode.
    if (!o.realtime && analysesPerson(host))
        warning(
            "\"Person\" finds the performer on a worker thread, beside the rendering, and its first result "
            "arrives about 170 ms after the first frame: without --realtime the frames do not wait for it and may "
            "show bare paper; add --realtime, e.g. --frames 20 --fps 30 --realtime --only-last");
    std::vector<uint8_t> glPixels = fxhost::toGlPixels(picture);
    // The conditions stop at the first failure, so `why` holds the reason of that one. The layer
    // is created only if the picture is fitted.
    if (!input.create(glPixels.data(), picture.width, picture.height, texW, texH, why) ||
        !target.create(outW, outH, why) || (fitted && !layer.create(outW, outH, why)))
        return finish(kExitFailure, why);
    // What the plugin is given: the picture itself, or the frame it was fitted into.
    const fxhost::InputTexture& given = fitted ? layer.layer : input;
    // Prepares the first frame; for a video the loop repeats this after each upload, or the plugin
    // would keep seeing the old picture.
    if (fitted) layer.draw(input, where.x0, where.y0, where.x1, where.y1);
    const std::string renderer = fxhost::glRendererName();

    // A video without --frames has no known length: no bar then.
    const bool progress = fxhost::platform::stderrIsTerminal() && o.frames >= kProgressMinFrames && (!videoIn || o.framesGiven);
    // `rendered` counts frames drawn and polled, `saved` the PNG files written. With --only-last
    // they differ: 20 rendered, 1 saved.
    int rendered = 0, saved = 0;
    // A failure part-way through a PNG sequence leaves the frames before it:
    // the error says how many.
    auto failAt = [&](const std::string& message) {
        if (!sequence) return finish(kExitFailure, message);
        // A failure at frame 4 of a sequence, after three files, ends in "the 3 frames written
        // before it are kept".
        const std::string kept = saved == 0   ? "no frame of the sequence was written"
                                 : saved == 1 ? "the 1 frame written before it is kept"
                                              : "the " + std::to_string(saved) + " frames written before it are kept";
        return finish(kExitFailure, message + "; " + kept);
    };
    // Per frame: the plugin's frame call (code 17) on the rendering thread,
    // and the driver's finishing of what it queued (glFinish) after it.
    std::vector<double> callMs, finishMs;
    // Reserving ahead keeps reallocation out of the loop. The cap is there because a video without
    // --frames sets the count to kMaxFrames, far from its real length perhaps; beyond the cap the
    // vectors simply grow.
    callMs.reserve(static_cast<size_t>(std::min(o.frames, 100000)));
    finishMs.reserve(callMs.capacity());
    std::vector<uint8_t> readback;
    // Reads the frame just drawn and writes it as PNG number `number`.
    auto saveFrame = [&](int number) {
        // The buffer is shared with writeMovieFrame and reused from frame to frame; a run uses one
        // of the two ways of saving.
        target.read(readback);
        const std::string path = outPattern.empty() ? o.out : fxhost::expandPattern(outPattern, number);
        return fxhost::savePng(path, fxhost::fromGlPixels(readback.data(), outW, outH), why);
    };
    // Keeps the warning to one per movie, however many frames are transparent.
    bool transparencyWarned = false;
    // Reads the frame just drawn into the movie; the first frame opens it.
    auto writeMovieFrame = [&](int number) {
        target.read(readback);
        const Image frame = fxhost::fromGlPixels(readback.data(), outW, outH);
        const bool transparent = hasTransparency(frame);
        // The codec is chosen once, from the first frame and --alpha, and holds for the whole
        // movie; a later frame cannot change it.
        if (!writer.isOpen()) {
            const bool keepAlpha = o.alpha || (transparent && fxhost::movieCanKeepAlpha(o.out));
            if (!writer.open(o.out, outW, outH, o.fps,
                             keepAlpha ? fxhost::MovieCodec::kProRes4444 : fxhost::MovieCodec::kH264, why, o.verbose))
                return false;
            if (writer.paddedWidth() != outW || writer.paddedHeight() != outH)
                warning(paddingMessage(outW, outH, writer.paddedWidth(), writer.paddedHeight()));
            // When alpha is kept there is nothing to warn about, so the warning is marked as given
            // from the start.
            transparencyWarned = keepAlpha;
        }
        // Not limited to the first frame: an opaque opening followed by transparency at frame 12
        // warns with the number 12.
        if (transparent && !transparencyWarned) {
            warning(transparencyMessage(o.out, number));
            transparencyWarned = true;
        }
        return writer.write(frame, why);
    };
    using Clock = std::chrono::steady_clock;
    // Start of the wall time in the summary, and also the zero point for pacing with --realtime.
    const auto wallStart = Clock::now();
    const double cpuStart = cpuSeconds();
    for (int i = 0; i < o.frames; ++i) {
        // Frame 1 was read, uploaded and fitted before the loop.
        if (videoIn && i > 0) {
            // The end of the video leaves the loop early; the code after it compares `rendered`
            // with the frame count to notice that.
            if (!video.read(picture)) break;
            glPixels = fxhost::toGlPixels(picture);
            // Takes no size: the texture keeps the one it was created with from the first frame.
            input.update(glPixels.data());
            if (fitted) layer.draw(input, where.x0, where.y0, where.x1, where.y1);
        }
        // Computed from the frame index instead of adding up steps, so rounding errors do not
        // accumulate. The first frame is at 0, and at 30 fps index 15 is at 0.5 s.
        const double hostTime = i / o.fps;
        // Sleeps until a fixed point in time, not for a duration: one slow frame does not delay
        // those after it, and a deadline already past returns at once.
        if (o.realtime) std::this_thread::sleep_until(wallStart + std::chrono::duration<double>(hostTime));
        // Four beats to the bar: the phase advances by bpm / 240 bars per second.
        const double phase = o.phase + hostTime * o.bpm / 240.0;
        // Time and tempo are set before the draw call, so that the plugin has this frame's values
        // when it renders. At 120 bpm and 0.5 s the phase has advanced by 0.5 * 120 / 240 = 0.25.
        host.setHostTime(hostTime);
        host.setBeat(static_cast<float>(o.bpm), static_cast<float>(phase - std::floor(phase)));
        // Done before the clock is read, so clearing is not charged to the plugin's call.
        target.clear();
        const auto t0 = Clock::now();
        const bool drawn = host.drawFrame(given, target);
        // Taken before finish(): GL may only queue the work during the draw call, so the two times
        // have to be kept apart.
        const auto t1 = Clock::now();
        target.finish();
        finishMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
        callMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        // Checked after both times are taken; a failed frame ends the run, so its figures never
        // reach the summary.
        if (!drawn) return failAt(host.error() + " at frame " + std::to_string(i + 1));
        // After the frame a host asks for parameter events and visibility.
        if (!host.pollParamEvents()) return failAt(host.error() + " at frame " + std::to_string(i + 1));
        // The answers are not used. The calls are made because a live host makes them each frame,
        // which exercises the plugin the same way.
        for (const auto& p : host.info().params) (void)host.paramVisible(p.index);
        ++rendered;
        if (videoOut) {
            if (!writeMovieFrame(i + 1)) {
                // Closed before the removal, since Windows does not normally let an open file be
                // deleted. The result goes into `ignored` so that `why` keeps the real reason for
                // the message below.
                std::string ignored;
                writer.close(ignored);
                fxhost::removePartialFile(o.out);
                return finish(kExitFailure, why);
            }
        } else if (sequence || i + 1 == o.frames) {
            // Without a sequence only the last frame gets here. A video of unknown length may end
            // before that, and the code after the loop then saves its last frame.
            if (!saveFrame(i + 1)) return failAt(why);
            ++saved;
        }
        if (progress) drawProgress(i + 1, o.frames);
    }
    // The video ended before the frame count: its last frame is the result.
    if (videoIn && !videoOut && !sequence && rendered < o.frames && !saveFrame(rendered))
        return finish(kExitFailure, why);
    // Closing completes the movie, so an encoder error may show only now. It has to be checked
    // before the run can count as a success.
    if (videoOut && !writer.close(why)) {
        fxhost::removePartialFile(o.out);
        return finish(kExitFailure, why);
    }
    // Fewer frames than asked for are reported but do not fail the run. Damage is named first;
    // otherwise a short video matters only if --frames asked for more, as reaching the end is
    // normal without it.
    if (videoIn && rendered < o.frames) {
        if (!video.damage().empty())
            warning(damageMessage(o.in, video, rendered));
        else if (o.framesGiven)
            warning("--frames " + std::to_string(o.frames) + ", but '" + o.in + "' has " + std::to_string(rendered) +
                    " frame(s): " + std::to_string(rendered) + " rendered");
    }
    // Covers reading, saving and, with --realtime, the waiting too, so it exceeds the sum of the
    // per-frame times.
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    const double cpu = cpuSeconds() - cpuStart;
    std::fprintf(stderr,
                 "fxhost: %d frame(s) %dx%d: the plugin's frame call (code 17) median %.3f ms, max %.3f ms; the "
                 "driver finishing it (glFinish) median %.3f ms, max %.3f ms; wall %.3f s, cpu %.3f s\n",
                 rendered, outW, outH, median(callMs), maximum(callMs), median(finishMs), maximum(finishMs), wall, cpu);
    if (fxhost::isSoftwareRenderer(renderer))
        std::fprintf(stderr,
                     "fxhost: GL renderer \"%s\" draws on the CPU: both times include the driver's own rendering, "
                     "which a GPU would do beside the CPU; they are not the plugin's cost in a host on a GPU\n",
                     renderer.c_str());
    // The empty message makes finish() release everything without printing an error.
    return finish(0, {});
}

}  // namespace

int main(int argc, char** argv) {
    // A video encoder that dies, a full disk or a file-size limit must turn
    // writes into errors that we report, not kill us.
    fxhost::platform::ignoreWriteSignals();
    // Skips the program name, so the command is the first element and its options follow.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usageError("no command");
    const std::string command = args.front();
    // The parsers get only what follows the command.
    args.erase(args.begin());
    if (command == "--help" || command == "-h" || command == "help") {
        // Help that was asked for goes to stdout with status 0, so it can be piped; usage errors
        // go to stderr.
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "info") return runInfo(args);
    if (command == "render") return runRender(args);
    return usageError("unknown command '" + command + "'");
}
