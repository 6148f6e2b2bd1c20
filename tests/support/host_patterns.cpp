/*
 * Drives a plugin library the way a video host would and compares the pictures it prints byte by
 * byte, reporting faults through one process-wide sink instead of throwing. `configure` comes
 * first, since `Player::open` loads the path it stores; GL calls then need a current context.
 * Photographs become input textures, a `Player` draws them into output targets, and the pixels
 * read back go through `compare`. As analysis results arrive some frames late, the waiting loops
 * pace their frames and watch for a settled or expected picture, up to a fixed bound. An empty
 * picture stands for a failure, and `compare` turns it into a difference of -1.
 */
#include "support/host_patterns.h"

#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <thread>

namespace hostpatterns {
namespace {

std::string plugin;
// Null until `configure` runs; a fault reported before that is dropped without a trace.
FailureSink sink = nullptr;

}  // namespace

// Decides what `Settling` waits for: in these two modes the output must first change, in the
// others it may settle from the first frame on.
bool networkMode(const std::string& mode) { return mode == "Auto" || mode == "AI Person"; }

void configure(std::string pluginPath, FailureSink failureSink) {
    plugin = std::move(pluginPath);
    sink = failureSink;
}

// Reports and returns, so a caller that cannot go on has to leave by itself. One run may report
// several faults.
void fail(const std::string& what) {
    if (sink) sink(what);
}

// ---- pictures ----------------------------------------------------------------------

Difference compare(const Pixels& a, const Pixels& b, int width, int tolerance) {
    Difference d;
    // Two empty pictures do not count as equal. The -1 set here makes the callers' `pixels != 0`
    // test treat a missing picture as a fault.
    if (a.size() != b.size() || a.empty()) {
        d.first = "no picture, or sizes differ";
        d.pixels = -1;
        return d;
    }
    for (size_t i = 0; i < a.size(); i += 4) {
        int worst = 0;
        // The bytes are promoted to int before the subtraction, so a negative difference reaches
        // `std::abs` intact.
        for (size_t c = 0; c < 4; ++c) worst = std::max(worst, std::abs(a[i + c] - b[i + c]));
        // Taken before the tolerance test, so `worst` also covers accepted pixels: with tolerance
        // 2 and a channel off by 2, `pixels` stays 0 and `worst` is 2.
        d.worst = std::max(d.worst, worst);
        if (worst <= tolerance) continue;
        // The old count is 0 at the first differing pixel alone, which fixes the position
        // reported. At width 320, byte index 2568 is pixel 642, so x 2, y 2, with y counted from
        // the bottom row.
        if (d.pixels++ == 0) {
            const size_t p = i / 4;
            d.first = "first at x " + std::to_string(p % static_cast<size_t>(width)) + ", y " +
                      std::to_string(p / static_cast<size_t>(width)) + " (off by " + std::to_string(worst) + ")";
        }
    }
    return d;
}

std::string describe(const Difference& d) {
    return std::to_string(d.pixels) + " pixels differ, largest " + std::to_string(d.worst) + ", " + d.first;
}

long differingCells(const Pixels& a, const Pixels& b, int width, int height, int tolerance) {
    if (a.size() != b.size() || a.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) return -1;
    constexpr double kDefaultSpacing = 0.33, kReferenceLines = 1080.0;
    // At 1080 lines the pitch is 6 + 54 * 0.1089 = 11.88 pixels; at 320 x 180 it shrinks by 180 /
    // 1080 to 1.98. It is not rounded, so cell borders may fall inside a pixel.
    const double pitch = (6.0 + 54.0 * kDefaultSpacing * kDefaultSpacing) * std::min(width, height) / kReferenceLines;
    // A set, so several differing pixels in one cell count once.
    std::set<std::pair<long, long>> cells;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // At 320 x 180, the pixel x 3, y 179 is in the top row: 3.5 / 1.98 gives column 1, and
            // 0.5 / 1.98 gives row 0.
            const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
            int worst = 0;
            for (size_t c = 0; c < 4; ++c) worst = std::max(worst, std::abs(a[i + c] - b[i + c]));
            if (worst <= tolerance) continue;
            // Pixel centres; the grid counts rows from the top, the pixels from the bottom.
            cells.emplace(static_cast<long>(std::floor((x + 0.5) / pitch)),
                          static_cast<long>(std::floor((height - y - 0.5) / pitch)));
        }
    return static_cast<long>(cells.size());
}

fxhost::Image mirrored(const fxhost::Image& photo) {
    // The copy supplies the size and the buffer; the loop reads from `photo`, not from `m`, where
    // half of each row would already be overwritten. Four bytes move together, so the channel
    // order stays.
    fxhost::Image m = photo;
    for (int y = 0; y < photo.height; ++y)
        for (int x = 0; x < photo.width; ++x)
            std::memcpy(&m.rgba[(static_cast<size_t>(y) * photo.width + x) * 4],
                        &photo.rgba[(static_cast<size_t>(y) * photo.width + (photo.width - 1 - x)) * 4], 4);
    return m;
}

// The caller owns the texture and has to release it while the context is current.
fxhost::InputTexture makeInput(const fxhost::Image& photo, bool halfFloat) {
    fxhost::InputTexture t;
    std::string why;
    const Pixels bytes = fxhost::toGlPixels(photo);
    if (!t.create(bytes.data(), photo.width, photo.height, photo.width, photo.height, why)) fail(why);
    // The 8-bit texture is created first and its level 0 then specified again as RGBA16F under the
    // same name. Dividing by 255 gives the value a normalised 8-bit texel is sampled as, up to
    // half-float rounding: 51 becomes 0.2.
    if (halfFloat) {
        std::vector<float> values(bytes.begin(), bytes.end());
        for (float& v : values) v /= 255.f;
        glBindTexture(GL_TEXTURE_2D, t.name);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, photo.width, photo.height, 0, GL_RGBA, GL_FLOAT, values.data());
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    return t;
}

fxhost::OutputTarget makeOutput(int width, int height, bool halfFloat) {
    fxhost::OutputTarget o;
    std::string why;
    if (!o.create(width, height, why)) fail(why);
    // Specifying the texture again keeps its name but changes its format, so completeness has to
    // be checked anew. With a null pointer the contents are undefined until the target is cleared
    // or drawn.
    if (halfFloat) {
        glBindTexture(GL_TEXTURE_2D, o.texture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, width, height, 0, GL_RGBA, GL_FLOAT, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, o.framebuffer);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
            fail("the RGBA16F framebuffer is incomplete");
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    return o;
}

void fillWithGarbage(const fxhost::OutputTarget& o, std::mt19937& random) {
    Pixels junk(static_cast<size_t>(o.width) * static_cast<size_t>(o.height) * 4);
    // Takes the low byte of each draw; the same generator state gives the same garbage again.
    for (uint8_t& b : junk) b = static_cast<uint8_t>(random());
    // With a buffer bound here, GL would read the data pointer as an offset into that buffer. The
    // unpack state is set in full because an earlier upload may have left other values; row length
    // 0 means rows as long as the image.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_2D, o.texture);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, o.width, o.height, GL_RGBA, GL_UNSIGNED_BYTE, junk.data());
    glBindTexture(GL_TEXTURE_2D, 0);
}

// ---- one instance as a host drives it -------------------------------------------

bool Player::open(int width, int height, const Settings& settings) {
    // Creation is tried only after a successful load, so `host.error()` tells of the step that
    // failed.
    if (!host.load(plugin) || !host.createInstance(width, height)) {
        fail(host.error());
        return false;
    }
    // Parameters go in the order given, to an instance that already exists. The first refusal ends
    // the opening, and later settings are not sent.
    for (const auto& [name, value] : settings)
        if (!host.setParam(name, value)) {
            fail(std::string(name) + ": " + host.error());
            return false;
        }
    return true;
}

bool Player::frame(const fxhost::InputTexture& input, fxhost::OutputTarget& output, Pixels* out, bool keep) {
    // With `keep`, whatever the target holds stays under the frame, which `playGarbage` relies on.
    if (!keep) output.clear();
    if (!host.drawFrame(input, output)) {
        fail(host.error());
        return false;
    }
    if (out) output.read(*out);
    // Asked after the read-back, so an error of the read counts too. GL keeps an error flag until
    // it is asked for, so one raised by earlier setup calls also shows up here.
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) fail("GL error " + std::to_string(error) + " after a frame");
    return error == GL_NO_ERROR;
}

void Player::close() {
    // The instance goes before the library, whose code has to run to destroy it.
    host.destroyInstance();
    host.unload();
}

bool Settling::see(const Pixels& now) {
    // The first output is the picture before any analysis in the network modes; elsewhere there is
    // nothing to wait for and `changed` starts true.
    if (first.empty()) {
        first = now;
        changed = !network;
    }
    // Latched: a later return to the first picture does not undo it.
    changed = changed || now != first;
    // Counts matches with the previous frame, so kStableFrames = 3 takes four equal frames. In a
    // network mode the outputs A A B B B B settle at the fourth B; the repeated A does not count,
    // as nothing had changed yet.
    same = changed && now == last ? same + 1 : 0;
    last = now;
    settled = settled || same >= kStableFrames;
    return settled;
}

Pixels settle(Player& p, const std::string& mode, const fxhost::InputTexture& input, fxhost::OutputTarget& output) {
    Settling watch;
    // `mode` has to be the instance's real "Person" setting. Taking a network mode for another one
    // would accept the picture printed before the analysis.
    watch.network = networkMode(mode);
    Pixels now;
    for (int i = 0; i < kMaxFrames; ++i) {
        // `frame` has already reported this failure, so the empty result adds no second message.
        if (!p.frame(input, output, &now)) return {};
        if (watch.see(now)) return now;
        std::this_thread::sleep_for(kFramePause);
    }
    fail(mode + ": the output did not settle within " + std::to_string(kMaxFrames) +
         " frames (no analysis arrived, or the picture keeps changing)");
    return {};
}

Pixels aloneOutput(const fxhost::Image& photo, int width, int height, const Settings& settings, bool halfIn,
                   bool halfOut) {
    Player p;
    fxhost::InputTexture input = makeInput(photo, halfIn);
    fxhost::OutputTarget output = makeOutput(width, height, halfOut);
    Pixels out;
    // Used when the settings name no "Person"; if they name it more than once, the last one
    // counts, as it is also the last one set.
    std::string mode = "Auto";
    for (const auto& [name, value] : settings)
        if (std::string(name) == "Person") mode = value;
    if (p.open(width, height, settings)) out = settle(p, mode, input, output);
    // The instance ends before the texture and framebuffer it has drawn with are released.
    p.close();
    input.release();
    output.release();
    return out;
}

// ---- one instance at several sizes ---------------------------------------------------

const SizeTurn kSizeTurns[4] = {
    {"1920 x 1080 and 640 x 480", 2, {{1920, 1080}, {640, 480}, {}}},
    {"1920 x 1080 and 1080 x 1080", 2, {{1920, 1080}, {1080, 1080}, {}}},
    {"1920 x 1080, 1080 x 1080 and 640 x 480", 3, {{1920, 1080}, {1080, 1080}, {640, 480}}},
    {"480 x 270, 270 x 270 and 160 x 120", 3, {{480, 270}, {270, 270}, {160, 120}}},
};

const Announcing kAnnouncing[2] = {{"code 23 at every switch", false}, {"every size announced between frames", true}};

namespace {

// Both 640 x 480 and 160 x 120 give 1.33 and count as wide, while 1080 x 1080 gives 1.0 and does
// not. The height must not be zero.
bool wide(const Size& s) { return static_cast<float>(s.width) / static_cast<float>(s.height) >= 1.3f; }

// The size whose shape the analysis of a turn is made at: the largest area, on a tie the wider.
Size analysedSize(const SizeTurn& turn) {
    Size best = turn.sizes[0];
    for (int s = 1; s < turn.count; ++s) {
        const Size& c = turn.sizes[s];
        const long area = static_cast<long>(c.width) * c.height, bestArea = static_cast<long>(best.width) * best.height;
        // With 1920 x 1080 and 1080 x 1080 the areas are 2073600 and 1166400, so the first stays.
        // Sizes equal in area and width keep the earlier one.
        if (area > bestArea || (area == bestArea && c.width > best.width)) best = c;
    }
    return best;
}

// One frame at `size` right after a fresh instance alone at `analysed` has settled.
Pixels afterSettledAt(const fxhost::Image& photo, const Size& analysed, const Size& size) {
    Player p;
    fxhost::InputTexture input = makeInput(photo);
    fxhost::OutputTarget large = makeOutput(analysed.width, analysed.height);
    fxhost::OutputTarget output = makeOutput(size.width, size.height);
    Pixels out;
    // `settle` has to succeed before the switch, as the one frame after it is meant to show the
    // analysis made at `analysed`.
    if (p.open(analysed.width, analysed.height, {{"Person", "AI Person"}}) &&
        !settle(p, "AI Person", input, large).empty()) {
        // A frame can fail on a GL error after its pixels were read, so `out` is cleared to keep
        // "empty" meaning failure.
        if (!p.host.resize(size.width, size.height))
            fail(p.host.error());
        else if (!p.frame(input, output, &out))
            out.clear();
    }
    p.close();
    input.release();
    large.release();
    output.release();
    return out;
}

}  // namespace

const Pixels* SteadyPictures::at(const fxhost::Image& photo, const SizeTurn& turn, int s) {
    const Size& size = turn.sizes[s];
    const Size largest = analysedSize(turn);
    // A size of the largest one's side of the line prints its own picture alone, whatever else is drawn.
    const Size analysedAt = wide(size) == wide(largest) ? size : largest;
    // The key holds both sizes but not the photo, so one object serves one photo. 640 x 480 beside
    // 1920 x 1080 is keyed by itself twice and shared between turns; 1080 x 1080 is keyed with
    // 1920 x 1080. An empty picture is stored as well, so a size that failed is not tried again.
    for (auto& known : pictures_)
        if (known.size.width == size.width && known.size.height == size.height &&
            known.analysedAt.width == analysedAt.width && known.analysedAt.height == analysedAt.height)
            return known.pixels.empty() ? nullptr : &known.pixels;
    Pixels pixels = wide(size) == wide(largest) ? aloneOutput(photo, size.width, size.height, {{"Person", "AI Person"}})
                                                : afterSettledAt(photo, largest, size);
    pictures_.push_back({size, analysedAt, std::move(pixels)});
    return pictures_.back().pixels.empty() ? nullptr : &pictures_.back().pixels;
}

// Keeps a reference to the turn, which has to outlive this object. The caller fills `steady` for
// each size of the turn before `settle` or `steadyAt`, which dereference it unchecked.
InTurn::InTurn(const SizeTurn& t, const Announcing& how) : turn(t), everySize(how.everySize) {
    for (int s = 0; s < turn.count; ++s) outputs[s] = makeOutput(turn.sizes[s].width, turn.sizes[s].height);
}

InTurn::~InTurn() {
    for (auto& o : outputs) o.release();
}

bool InTurn::draw(Player& p, const fxhost::InputTexture& input, int frame, bool read) {
    const int s = sizeOf(frame);
    // Starting at k = 1 leaves out the drawn size, which is announced last below. With three
    // sizes, frame 4 is drawn at size 1 and announces sizes 2, 0 and then 1. A refusal of an extra
    // size is reported, but the frame still goes on.
    if (everySize)
        for (int k = 1; k < turn.count; ++k) {
            const Size& other = turn.sizes[(s + k) % turn.count];
            if (!p.host.resize(other.width, other.height)) fail(p.host.error());
        }
    if (!p.host.resize(turn.sizes[s].width, turn.sizes[s].height)) {
        fail(p.host.error());
        return false;
    }
    // Without `read`, `out` keeps the picture of an earlier frame, so `steadyAt` must not be asked
    // about this one.
    return p.frame(input, outputs[s], read ? &out : nullptr);
}

int InTurn::settle(Player& p, const fxhost::InputTexture& input) {
    int inARow = 0;
    Pixels last[3];
    for (int i = 0; i < turn.count * kMaxFrames; ++i) {
        if (!draw(p, input, i, true)) return -1;
        // The sizes take turns, so `count` matches in a row cover each size once. With three
        // sizes, matches at frames 7, 8 and 9 return 10; one miss starts the count over.
        inARow = out == *steady[sizeOf(i)] ? inARow + 1 : 0;
        if (inARow == turn.count) return i + 1;
        // Keeps the latest picture of each size for the failure message. The swap avoids a copy,
        // and the stale buffer left in `out` is overwritten by the next read. On success it is
        // skipped, so `out` still holds the last frame.
        last[sizeOf(i)].swap(out);
        std::this_thread::sleep_for(kFramePause);
    }
    std::string figures;
    for (int s = 0; s < turn.count; ++s)
        figures += "; " + std::to_string(turn.sizes[s].width) + " x " + std::to_string(turn.sizes[s].height) + ": " +
                   describe(compare(last[s], *steady[s], turn.sizes[s].width));
    fail(std::string(turn.name) + ": the sizes did not all print their steady pictures within " +
         std::to_string(turn.count * kMaxFrames) + " frames" + figures);
    return -1;
}

bool InTurn::steadyAt(int frame) const {
    const Size& size = turn.sizes[sizeOf(frame)];
    // `out` has to come from a `draw` of this same frame with `read` set; no tolerance is given,
    // so a single differing byte fails.
    const Difference d = compare(out, *steady[sizeOf(frame)], size.width);
    if (d.pixels != 0)
        fail("frame " + std::to_string(frame) + " at " + std::to_string(size.width) + " x " +
             std::to_string(size.height) + " is not its steady picture: " + describe(d));
    return d.pixels == 0;
}

bool checkedFrame(const SizeTurn& turn, int frame, int frames) {
    // With three sizes and 1000 frames this picks frames 0 to 2, 150 to 152 and so on, then 997 to
    // 999. The last `count` frames cover each size even when the run ends in the middle of a
    // round.
    return (frame / turn.count) % kCheckedRound == 0 || frame >= frames - turn.count;
}

// ---- the rows both play -------------------------------------------------------------

void askParameterCodes(ffgl::PlugMainFn plug, ffgl::InstanceHandle instance) {
    using namespace ffgl;
    constexpr uint32_t kMix = 9, kPerson = 10;  // the parameter list's literal order
    // Reports and carries on, so one wrong answer does not hide those of the codes after it.
    const auto expect = [](bool held, const std::string& what) {
        if (!held) fail(what);
    };
    const auto text = [](Value v) { return std::string(v.pointer ? static_cast<const char*>(v.pointer) : ""); };
    // 0.25 has an exact binary form, so the value read back can be compared with ==.
    SetParamRecord set{kMix, fromFloat(0.25f)};
    expect(plug(kSetParameter, fromPointer(&set), instance).u32 == kSuccess, "code 8 refused Mix 0.25");
    const float mix = plug(kGetParameter, fromU32(kMix), instance).f32;
    expect(mix == 0.25f, "code 9: Mix " + std::to_string(mix) + ", not 0.25");
    const std::string shown = text(plug(kGetParameterDisplay, fromU32(kMix), instance));
    expect(shown == "25 %", "code 7: Mix shows \"" + shown + "\", not \"25 %\"");
    // The instance is left with Mix at 0.25 and Person at 2; nothing is put back afterwards.
    set = {kPerson, fromFloat(2.f)};
    expect(plug(kSetParameter, fromPointer(&set), instance).u32 == kSuccess, "code 8 refused Person 2");
    const std::string option = text(plug(kGetParameterDisplay, fromU32(kPerson), instance));
    expect(option == "2.00", "code 7: Person shows \"" + option + "\", not \"2.00\"");  // "%.2f" of an option
    char buffer[16];
    // The filler shows how far the plugin writes: the byte after "Person" must still be '#', so
    // six characters are copied and no terminator.
    std::memset(buffer, '#', sizeof buffer);
    StringRecord group{kPerson, buffer, sizeof buffer};
    expect(plug(kGetParameterGroup, fromPointer(&group), nullptr).u32 == kSuccess, "code 50 refused");
    expect(std::string(buffer, 7) == "Person#",
           "code 50: Person's group is \"" + std::string(buffer, 7) + "\", not \"Person\" and its terminator");
    // Filled again, as the group name would otherwise still be there. The call must succeed and
    // yet leave the first byte alone.
    std::memset(buffer, '#', sizeof buffer);
    expect(plug(kGetParameterDisplayName, fromPointer(&group), instance).u32 == kSuccess, "code 51 refused");
    expect(buffer[0] == '#', "code 51: an empty second name copied something");
    ParamEventRecord events[4] = {};
    // The count goes in as the room in `events` and comes back as the number of events delivered.
    ParamEventsRecord poll{4, events};
    expect(plug(kGetParameterEvents, fromPointer(&poll), instance).u32 == kSuccess, "code 46 refused");
    expect(poll.count == 0, "code 46: " + std::to_string(poll.count) + " events, not 0");
    expect(plug(kGetParameterVisibility, fromU32(kMix), instance).u32 == 1u, "code 45: Mix is not visible");
}

void playGarbage(const fxhost::InputTexture& input, fxhost::OutputTarget& output, const char* paper, const char* mix,
                 std::mt19937& random) {
    const std::string what = std::string("paper ") + paper + ", Mix " + mix;
    Player p;
    if (p.open(output.width, output.height, {{"Paper", paper}, {"Mix", mix}, {"Person", "Whole Frame"}})) {
        // `settle` clears the target before each of its frames, which makes this the reference. If
        // it comes back empty, the comparisons below fail with -1.
        const Pixels clean = settle(p, "Whole Frame", input, output);
        Pixels dirty;
        for (int i = 0; i < kStableFrames; ++i) {
            // Has to be repeated before each frame, since the frame just drawn has covered the
            // previous garbage.
            fillWithGarbage(output, random);
            if (!p.frame(input, output, &dirty, true)) break;
            const Difference d = compare(dirty, clean, output.width);
            if (d.pixels != 0) fail(what + ": " + describe(d));
        }
    }
    p.close();
}

// A negative time means none is sent, so the backwards clock starts high: after 100 + 300 frames
// it still stands near 486.7. The jump row reads about 3.3 s at frame 100 and gets 600 added from
// the change on.
const HostTimeRow kHostTimeRows[5] = {
    {"30 fps clock", [](int i, bool) { return 12.5 + i / 30.0; }},
    {"paused", [](int, bool) { return 12.5; }},
    {"backwards", [](int i, bool) { return 500.0 - i / 30.0; }},
    {"ten minutes forward", [](int i, bool changed) { return i / 30.0 + (changed ? 600.0 : 0.0); }},
    {"no code 20", [](int, bool) { return -1.0; }},
};

std::string playHostTimeRows(const fxhost::Image& first, const fxhost::Image& second, const Pixels& printed,
                             const Pixels& expected, int width, int height) {
    constexpr size_t kRows = std::size(kHostTimeRows);
    fxhost::InputTexture inputs[2] = {makeInput(first), makeInput(second)};
    struct Row {
        Player p;
        fxhost::OutputTarget output;
        Pixels out;
        int frame = 0, arrived = -1, found = -1;
    } rows[kRows];
    // One flag for all rows: when any row fails to open or draw, the rounds stop for all of them,
    // as the rows are judged against each other.
    bool drawn = true;
    for (size_t r = 0; r < kRows; ++r) {
        rows[r].output = makeOutput(width, height);
        drawn = drawn && rows[r].p.open(width, height, {{"Person", "AI Person"}});
    }
    const auto name = [](size_t r) { return std::string("host time ") + kHostTimeRows[r].name; };
    // One round: every row's frame, its host time before it, then the 30 fps pause.
    const auto round = [&](int picture) {
        for (size_t r = 0; r < kRows && drawn; ++r) {
            // The frame counter runs on through the change of picture, so a clock jumps there only
            // if its row says so.
            const double t = kHostTimeRows[r].seconds(rows[r].frame++, picture == 1);
            if (t >= 0 && !rows[r].p.host.setHostTime(t)) fail(rows[r].p.host.error());
            drawn = rows[r].p.frame(inputs[picture], rows[r].output, &rows[r].out);
        }
        std::this_thread::sleep_for(kFramePause);
    };
    for (int i = 0; i < kPausedFrames && drawn; ++i) round(0);
    // Compares the last of the paused rounds; a row that never got the first picture right would
    // make the counts after the change meaningless.
    for (size_t r = 0; r < kRows && drawn; ++r) {
        const Difference d = compare(rows[r].out, printed, width);
        if (d.pixels != 0) fail(name(r) + ", before the change: " + describe(d));
    }
    // The picture changes; its print must come, through the analysis, to
    // every row, the first analysis of it about as soon as to the normal clock's.
    const double pixels = static_cast<double>(width) * height;
    for (int i = 0; drawn && i < kMaxFrames; ++i) {
        round(1);
        bool all = true;
        for (size_t r = 0; r < kRows; ++r) {
            const long off = compare(rows[r].out, expected, width).pixels;  // below 0: no picture
            // A missing picture gives -1, which would pass the upper bound alone. At 320 x 180 the
            // shares come to 17280 pixels for `arrived` and 576 for `found`.
            const auto within = [&](double share) { return off >= 0 && off <= static_cast<long>(share * pixels); };
            // Both marks count frames from 1 and keep the first hit, even if a later print drifts
            // away again.
            if (rows[r].arrived < 0 && within(kArrivedShare)) rows[r].arrived = i + 1;
            if (rows[r].found < 0 && within(kFoundShare)) rows[r].found = i + 1;
            all = all && rows[r].found > 0;
        }
        if (all) break;
    }
    std::string figures;
    for (size_t r = 0; r < kRows; ++r) {
        figures += (r > 0 ? ", " : "") + std::string(kHostTimeRows[r].name) + " " + std::to_string(rows[r].arrived) +
                   "/" + std::to_string(rows[r].found);
        // Rows still unfound after an early stop are reported here too. The pace is judged only
        // when the normal clock has arrived: with that at 3, an odd row may arrive at 8 but not at
        // 9.
        if (rows[r].found < 0)
            fail(name(r) + ": the changed picture was not found within " + std::to_string(kMaxFrames) +
                 " frames; now " + std::to_string(compare(rows[r].out, expected, width).pixels) + " pixels differ");
        else if (r > 0 && rows[0].arrived > 0 && rows[r].arrived > rows[0].arrived + kHostTimeSlack)
            fail(name(r) + ": the first analysis of the changed picture showed after " +
                 std::to_string(rows[r].arrived) + " frames, the normal clock's after " +
                 std::to_string(rows[0].arrived));
    }
    for (Row& row : rows) {
        row.p.close();
        row.output.release();
    }
    // The inputs go last, as all the rows drew from the same two textures.
    for (auto& input : inputs) input.release();
    return figures;
}

std::string compareHalfFloat(const std::string& what, bool network, const Pixels& half, const Pixels& eightBit,
                             int width, int height) {
    const Difference d = compare(half, eightBit, width, kTolerance16F);
    const long cells = differingCells(half, eightBit, width, height, kTolerance16F);
    const std::string figures = std::to_string(d.pixels) + " pixels in " + std::to_string(cells) + " cells beyond " +
                                std::to_string(kTolerance16F) + "/255, largest " + std::to_string(d.worst);
    const long allowed = network ? kFlippedCells : 0;
    // The negative cases need their own test, because -1 would pass as not more than `allowed`.
    if (d.pixels < 0 || cells < 0 || cells > allowed)
        fail(what + ": " + figures + " (at most " + std::to_string(allowed) + " cells allowed), " + d.first);
    return figures;
}

const TextureStateRow kTextureStateRows[3] = {{"GL_NEAREST", GL_NEAREST, GL_CLAMP_TO_EDGE},
                                              {"GL_REPEAT", GL_LINEAR, GL_REPEAT},
                                              {"GL_NEAREST and GL_REPEAT", GL_NEAREST, GL_REPEAT}};

// `linear` has to be the settled output of the same photo, mode and size, since it is compared
// without tolerance.
void playTextureState(const fxhost::Image& photo, const char* mode, const TextureStateRow& row, const Pixels& linear,
                      int width, int height) {
    const std::string what = std::string(mode) + ", host texture " + row.name;
    const GLenum names[4] = {GL_TEXTURE_MIN_FILTER, GL_TEXTURE_MAG_FILTER, GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T};
    const GLint values[4] = {row.filter, row.filter, row.wrap, row.wrap};
    fxhost::InputTexture input = makeInput(photo);
    fxhost::OutputTarget output = makeOutput(width, height);
    glBindTexture(GL_TEXTURE_2D, input.name);
    for (size_t k = 0; k < 4; ++k) glTexParameteri(GL_TEXTURE_2D, names[k], values[k]);
    glBindTexture(GL_TEXTURE_2D, 0);
    Player p;
    if (p.open(width, height, {{"Person", mode}})) {
        const Difference d = compare(settle(p, mode, input, output), linear, width);
        if (d.pixels != 0) fail(what + ": " + describe(d));
    }
    // Closed before the parameters are read back, so a change made while the instance is torn down
    // is noticed as well.
    p.close();
    glBindTexture(GL_TEXTURE_2D, input.name);
    for (size_t k = 0; k < 4; ++k) {
        GLint v = 0;
        glGetTexParameteriv(GL_TEXTURE_2D, names[k], &v);
        if (v != values[k])
            fail(what + ": the host's texture parameter " + std::to_string(names[k]) + " is " + std::to_string(v) +
                 ", not " + std::to_string(values[k]));
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    input.release();
    output.release();
}

}  // namespace hostpatterns
