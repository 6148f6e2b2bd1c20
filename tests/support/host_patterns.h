// One host's pieces shared by the host-pattern checks of the Linux library
// (tests/e2e/host_patterns_test.cpp, Google Test) and of the DLL under Wine
// (tests/windows/host_patterns_dll.cpp, a plain program): the host's pictures,
// input textures and framebuffers, one instance driven through plugMain as a
// host drives it, and the rows both play. Faults go to the sink the program
// installs with `configure`; GL calls need the caller's context current.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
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
inline constexpr int kMaxFrames = 300;   // bound of every wait for the analysis, with a message
inline constexpr int kStableFrames = 3;  // identical outputs in a row that count as settled
inline constexpr int kTolerance16F = 2;  // per channel, RGBA16F against RGBA8 (of 255)
// Dot cells allowed to print the other way in the network modes: one mask
// texel on the threshold covers a few cells (seen: 18 pixels in 5 cells at 320 x 180).
inline constexpr long kFlippedCells = 8;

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

// The look's dot cells of a width x height output that hold a pixel off by
// more than `tolerance`; -1 when the sizes differ. The grid at the default
// "Dot Spacing" (stored 0.33: 6 + 54 * 0.33^2 px on a shorter side of 1080
// pixels, scaled to the output's), anchored top left.
long differingCells(const Pixels& a, const Pixels& b, int width, int height, int tolerance);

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

    // A test that stops half-way (a failed assertion) still ends its
    // instance and its worker, with whatever context is current, so that the
    // only failure reported is the real one.
    ~Player() { close(); }

    bool open(int width, int height, const Settings& settings);
    // One frame into `output` (cleared first unless `keep`), read back; no GL error after it.
    bool frame(const fxhost::InputTexture& input, fxhost::OutputTarget& output, Pixels* out = nullptr,
               bool keep = false);
    void close();  // idempotent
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

// ---- one instance at several sizes ---------------------------------------------------

struct Size {
    int width, height;
};
// Sizes a host draws one instance at in turn: a clip at its own size and in
// the composition, a preview and an output. 1080 x 1080 lies on the other
// side of the analysis' 1.3 aspect line from the two others. The last turn
// is the three at a quarter of their size, on the same sides of the line:
// the long runs, where what accumulates per frame or per switch does not
// depend on the size (what grows with the size shows within the short runs
// at full size).
struct SizeTurn {
    const char* name;
    int count;
    Size sizes[3];
};
extern const SizeTurn kSizeTurns[4];
// How the host tells the instance its size before a frame: code 23 with the
// size it draws, or with every size of the turn, the drawn one last.
struct Announcing {
    const char* name;
    bool everySize;
};
extern const Announcing kAnnouncing[2];

// The steady picture of each size of a turn ("AI Person"), made on first use;
// null when it did not settle (reported). One instance drawn at several sizes
// is analysed at the shape of the largest of them (by area; on a tie, the
// wider), one result at a time, which each size refines at its own size:
// - a size on the same side of the 1.3 aspect line as the largest size prints
//   what a fresh instance alone at that size prints;
// - a size on the other side prints what one frame at its size gives right
//   after a fresh instance alone at the largest size has settled (code 23 to
//   the size, then that frame): the largest size's analysis, not its own.
class SteadyPictures {
public:
    const Pixels* at(const fxhost::Image& photo, const SizeTurn& turn, int s);

private:
    struct Picture {
        Size size, analysedAt;
        Pixels pixels;
    };
    std::list<Picture> pictures_;  // the pointers handed out stay valid
};

// A host's frames at a turn's sizes, frame i at size i % count, each into
// an output of that size; `steady` holds each size's steady picture.
struct InTurn {
    const SizeTurn& turn;
    bool everySize;
    fxhost::OutputTarget outputs[3];
    const Pixels* steady[3] = {};
    Pixels out;

    InTurn(const SizeTurn& t, const Announcing& how);
    ~InTurn();
    int sizeOf(int frame) const { return frame % turn.count; }
    // Code 23 as the row announces it, then frame `frame`; `read` reads it into `out`.
    bool draw(Player& p, const fxhost::InputTexture& input, int frame, bool read);
    // Frames paced like a 30 fps host until one output of every size in a
    // row equals its steady picture; the frames it took, -1 (reported) when
    // not within kMaxFrames per size.
    int settle(Player& p, const fxhost::InputTexture& input);
    // Whether `out`, read at `frame`, is its size's steady picture (a failure names the frame).
    bool steadyAt(int frame) const;
};
// The frames of a steady run that are read and compared: every size's frame
// of every kCheckedRound-th round of sizes, and of the last round.
inline constexpr int kCheckedRound = 50;
bool checkedFrame(const SizeTurn& turn, int frame, int frames);

// ---- the rows both play -------------------------------------------------------------

// Codes 8, 9, 7, 50, 51, 46 and 45 on `instance`, each answer checked
// against the parameter list's literal texts; the caller chooses what is current.
void askParameterCodes(ffgl::PlugMainFn plug, ffgl::InstanceHandle instance);

// A host framebuffer filled with garbage before each of kStableFrames frames
// prints exactly the settled output of a cleared one; "Whole Frame".
void playGarbage(const fxhost::InputTexture& input, fxhost::OutputTarget& output, const char* paper, const char* mix,
                 std::mt19937& random);

// An RGBA16F run's output `half` against the RGBA8 run's `eightBit`: no
// pixel beyond kTolerance16F, but in the network modes (`network`) those of
// at most kFlippedCells dot cells, whose mask sits on the threshold and may
// print the other way. Reports a failure; returns "P pixels in C cells
// beyond 2/255, largest L".
std::string compareHalfFloat(const std::string& what, bool network, const Pixels& half, const Pixels& eightBit,
                             int width, int height);

// Host time as odd hosts send it: the seconds of code 20 before frame
// `frame`, `changed` once the picture changed; below 0: no code 20.
struct HostTimeRow {
    const char* name;
    double (*seconds)(int frame, bool changed);
};
// The first row is a host's normal clock (30 fps); the others are odd.
extern const HostTimeRow kHostTimeRows[5];
inline constexpr int kPausedFrames = 100;      // frames at one host time before the picture changes
inline constexpr double kArrivedShare = 0.30;  // pixels off when the first analysis of the changed picture shows
inline constexpr double kFoundShare = 0.01;    // pixels still converging when the changed picture counts as found
// Frames an odd clock's first analysis of the changed picture may come later
// than the normal clock's, all drawn side by side. Right after the change
// every print is about half off (the new picture under the old mask); the
// first analysis of the new picture brings it to about a fifth, two to four
// frames later on every machine and load seen. What comes after does not
// lend itself to a bound against the other rows: from the second analysis on
// the print converges in one of two ways (seen: within 1 % after 10-16
// frames, or 19-24), each row on its own, whatever its clock (the plugin does
// not read the host's time at all). A plugin that stopped its analysis while
// the host clock stands still, runs backwards or is absent never finds the
// picture; one that slowed its analysis to a pace of its own there shows its
// first analysis later by up to that pace, caught when it is more than
// kHostTimeSlack frames.
inline constexpr int kHostTimeSlack = 5;
// One "AI Person" instance per row, all drawn in the same rounds (each
// row's host time before its frame, one 30 fps pause per round), so that
// every row meets the same load: kPausedFrames rounds of `first`, which
// must print `printed`, then rounds of `second` until each print is
// `expected` but for kFoundShare of its pixels (the mask still converges on
// the last few). Every row must find it within kMaxFrames; every odd row's
// first analysis must show (kArrivedShare) within kHostTimeSlack frames of the
// normal clock's. Returns "name arrived/found frames, ..." (-1: never).
std::string playHostTimeRows(const fxhost::Image& first, const fxhost::Image& second, const Pixels& printed,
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
