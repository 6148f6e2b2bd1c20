// One host's pieces shared by the host-pattern checks of the Linux library
// (tests/e2e/host_patterns_test.cpp, Google Test) and of the DLL under Wine
// (tests/windows/host_patterns_dll.cpp, a plain program): the host's pictures,
// input textures and framebuffers, one instance driven through plugMain as a
// host drives it, and the rows both play. Faults go to the sink the program
// installs with `configure`; GL calls need the caller's context current.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gl_surfaces.h"
#include "image_io.h"
#include "plugin/ffgl_abi.h"
#include "plugin_host.h"

namespace hostpatterns {

using Pixels = std::vector<uint8_t>;  // RGBA8, rows bottom-up

inline constexpr auto kFramePause = std::chrono::milliseconds(35);  // past the analysis' 1/30 s
inline constexpr int kMaxFrames = 300;         // bound of every wait for the analysis, with a message
inline constexpr int kStableFrames = 3;        // identical outputs in a row that count as settled
inline constexpr int kTolerance16F = 2;        // per channel, RGBA16F against RGBA8 (of 255)
inline constexpr double kFlippedShare = 0.01;  // pixels of flipped cells allowed there in the network modes

inline constexpr const char* kModes[] = {"Auto", "AI Person", "Input Alpha", "Whole Frame"};
bool networkMode(const std::string& mode);

// The plugin every Player loads, and where faults are reported.
using FailureSink = void (*)(const std::string& what);
void configure(std::string pluginPath, FailureSink sink);
void fail(const std::string& what);

// ---- pictures ----------------------------------------------------------------------

struct Difference {
    int worst = 0;
    long pixels = 0;  // pixels with a channel off by more than the tolerance; -1: sizes differ
    std::string first;
};
Difference compare(const Pixels& a, const Pixels& b, int width, int tolerance = 0);
// "N pixels differ, largest L, first at x X, y Y (off by O)".
std::string describe(const Difference& d);

fxhost::Image mirrored(const fxhost::Image& photo);

// The host's input texture; `halfFloat` makes it RGBA16F holding the same values.
fxhost::InputTexture makeInput(const fxhost::Image& photo, bool halfFloat = false);
fxhost::OutputTarget makeOutput(int width, int height, bool halfFloat = false);

// Random bytes in every pixel of the host's framebuffer, as a host that does
// not clear its output leaves it.
void fillWithGarbage(const fxhost::OutputTarget& output, std::mt19937& random);

// ---- one instance as a host drives it -------------------------------------------

// Parameters as a host sets them, by name.
using Settings = std::vector<std::pair<const char*, std::string>>;

struct Player {
    fxhost::PluginHost host;

    bool open(int width, int height, const Settings& settings);
    // One frame into `output` (cleared first unless `keep`), read back; no GL error after it.
    bool frame(const fxhost::InputTexture& input, fxhost::OutputTarget& output, Pixels* out = nullptr,
               bool keep = false);
    void close();
};

// Whether a host's outputs, seen one frame after the other, have settled: in
// the network modes they have first changed from the picture before any
// analysis (no person yet), then kStableFrames outputs in a row are identical.
struct Settling {
    bool network = true;
    bool settled = false;
    Pixels first, last;
    bool changed = false;
    int same = 0;
    bool see(const Pixels& now);  // true once settled
};

// Frames paced like a 30 fps host until the output is settled (Settling).
// Empty when it never settles.
Pixels settle(Player& p, const std::string& mode, const fxhost::InputTexture& input, fxhost::OutputTarget& output);

// The settled output of a fresh instance alone in the current context.
Pixels aloneOutput(const fxhost::Image& photo, int width, int height, const Settings& settings, bool halfIn = false,
                   bool halfOut = false);

// ---- the rows both play -------------------------------------------------------------

// Codes 8, 9, 7, 50, 51, 46 and 45 on `instance`, each answer checked
// against the parameter list's literal texts; the caller chooses what is current.
void askParameterCodes(ffgl::PlugMainFn plug, ffgl::InstanceHandle instance);

// A host framebuffer filled with garbage before each of kStableFrames frames
// prints exactly the settled output of a cleared one; "Whole Frame".
void playGarbage(const fxhost::InputTexture& input, fxhost::OutputTarget& output, const char* paper, const char* mix,
                 std::mt19937& random);

// Host time as odd hosts send it: the seconds of code 20 before frame
// `frame`, `changed` once the picture changed; below 0: no code 20.
struct HostTimeRow {
    const char* name;
    double (*seconds)(int frame, bool changed);
};
extern const HostTimeRow kHostTimeRows[4];
inline constexpr int kPausedFrames = 100;    // frames at one host time before the picture changes
inline constexpr double kFoundShare = 0.01;  // pixels still converging when the changed picture counts as found
// One "AI Person" instance, the row's host time before every frame, paced at
// 30 fps: kPausedFrames frames of `first`, which must print `printed`, then
// frames of `second` until the print is `expected` but for kFoundShare of
// its pixels (the mask still converges on the last few). Returns the frames
// that took, -1 (reported) when not within kMaxFrames.
int playHostTime(const HostTimeRow& row, const fxhost::Image& first, const fxhost::Image& second, const Pixels& printed,
                 const Pixels& expected, int width, int height);

// Filter and wrap of the host's input texture (GL enums).
struct TextureStateRow {
    const char* name;
    int filter, wrap;
};
extern const TextureStateRow kTextureStateRows[3];
// The picture in a host texture with the row's filter and wrap prints
// `linear` in `mode`, and the texture keeps the row's parameters.
void playTextureState(const fxhost::Image& photo, const char* mode, const TextureStateRow& row, const Pixels& linear,
                      int width, int height);

}  // namespace hostpatterns
