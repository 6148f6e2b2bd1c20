// host_contract PLUGIN: plays an FFGL 2.x host against a plugin library, the
// way a host written from the standard's header would. Every record is built
// here as raw bytes at the standard's offsets (64-bit layout: pointers and
// 64-bit slots on multiples of 8), with guard bands before and after it; after
// each call every byte is compared: the ones the plugin must write hold the
// answer, all others (guards, padding, the host's pointers and buffers) are
// as the host left them. Nothing here uses the plugin's own record structs.
// Prints one line per check; exit status 0 when all hold. Built for Linux and
// for Windows (run under Wine against the DLL).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gl_debug.h"
#include "gl_surfaces.h"
#include "headless_gl.h"
#include "platform.h"

namespace {

// The entry point's one 64-bit argument and result.
union Mixed {
    // Both members share the same 8 bytes, so an answer can be tested through `raw` for zero or a
    // failure value before `pointer` is followed.
    uint64_t raw;
    void* pointer;
};
using PlugMain = Mixed (*)(uint32_t code, Mixed input, void* instance);
// Failure is tested in the low 32 bits only, through low(), so whatever a plugin leaves in the
// upper half of its answer does not change the verdict.
constexpr uint32_t kFailureValue = 0xFFFFFFFFu;

// Counts every failed check in the run; main prints it and turns it into the exit status.
int failures = 0;
// Returns `ok` unchanged, so a caller can put the checks that depend on this one inside an if. A
// pointer that failed its check is then never followed.
bool check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++failures;
    return ok;
}

// The value goes into `raw`, which sets all 64 bits: the upper half handed to the plugin is zero.
Mixed u32(uint32_t v) {
    Mixed m{};
    m.raw = v;
    return m;
}
// The const_cast only fits the union's `void*`. Whether the plugin really leaves the memory alone
// is tested afterwards by comparing snapshots.
Mixed ptr(const void* p) {
    Mixed m{};
    m.pointer = const_cast<void*>(p);
    return m;
}
uint32_t low(Mixed m) { return static_cast<uint32_t>(m.raw & 0xFFFFFFFFu); }
// Reinterprets the low 32 bits as a float instead of converting the number: 0x3F800000 gives 1.0,
// not 1065353216.
float lowFloat(Mixed m) {
    float f;
    const uint32_t bits = low(m);
    std::memcpy(&f, &bits, 4);
    return f;
}

// `offset` counts bytes from the start of the record. Copying with memcpy avoids reading the
// plugin's memory through a pointer of an unrelated type and needs no alignment.
uint32_t read32(const void* base, size_t offset) {
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + offset, 4);
    return v;
}
const void* readPointer(const void* base, size_t offset) {
    const void* v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + offset, sizeof v);
    return v;
}
// Pointers are copied with `sizeof p` into slots laid out 8 bytes apart. With 4-byte pointers half
// of each slot would keep its fill, so such a build is refused.
static_assert(sizeof(void*) == 8, "the layouts checked here are the 64-bit ones");

// `size` bytes of host memory between two guard bands, 16-byte aligned.
class Guarded {
public:
    // Length of each guard band. An overrun is noticed only within the storage, that is at least
    // these 32 bytes on either side of the record.
    static constexpr size_t kGuard = 32;
    // The guards hold 0xA5 and the record starts out as `fill`, so bytes that a test never sets,
    // padding included, have a known value to be compared with later. The 16 extra bytes leave
    // room to move the start up to an alignment boundary.
    explicit Guarded(size_t size, uint8_t fill = 0xC3) : size_(size), storage_(size + 2 * kGuard + 16, 0xA5) {
        const auto address = reinterpret_cast<uintptr_t>(storage_.data());
        // Skips to the next multiple of 16, then over the front guard, which is itself a multiple
        // of 16. For storage at an address ending in 8 (hex) this gives 8 + 32 = 40. The largest
        // start is 15 + 32 = 47, which still leaves 33 bytes behind the record.
        start_ = static_cast<size_t>((16 - address % 16) % 16) + kGuard;
        // Must follow the line that sets `start_`, because data() adds it; earlier, the fill would
        // land on the front guard.
        std::memset(data(), fill, size);
    }
    // Start of the record, not of the storage. The put functions take offsets from here and do not
    // check them against the size.
    uint8_t* data() { return storage_.data() + start_; }
    void put32(size_t offset, uint32_t v) { std::memcpy(data() + offset, &v, 4); }
    void putFloat(size_t offset, float v) { std::memcpy(data() + offset, &v, 4); }
    void put64(size_t offset, uint64_t v) { std::memcpy(data() + offset, &v, 8); }
    void putPointer(size_t offset, const void* p) { std::memcpy(data() + offset, &p, sizeof p); }

    // The whole block, guards included, as the host expects it after a call.
    std::vector<uint8_t> snapshot() const { return storage_; }
    // Edits a snapshot, not the live block. `offset` is relative to the record, and `start_` is
    // added because a snapshot begins with the front guard. The usual order is snapshot, call,
    // expect, matches.
    void expect32(std::vector<uint8_t>& expected, size_t offset, uint32_t v) const {
        std::memcpy(expected.data() + start_ + offset, &v, 4);
    }
    void expectFloat(std::vector<uint8_t>& expected, size_t offset, float v) const {
        std::memcpy(expected.data() + start_ + offset, &v, 4);
    }
    void expectBytes(std::vector<uint8_t>& expected, size_t offset, const char* bytes, size_t n) const {
        std::memcpy(expected.data() + start_ + offset, bytes, n);
    }
    // Compares every byte; names the first one that differs (offset from the record's start).
    bool matches(const std::vector<uint8_t>& expected, const std::string& what) const {
        // `expected` must be a snapshot of this same object, since it is indexed by the length of
        // this storage without a check of its own.
        for (size_t i = 0; i < storage_.size(); ++i) {
            if (storage_[i] == expected[i]) continue;
            // Signed, so that a byte in the front guard gets a negative offset: with `start_` 40,
            // index 39 is reported as byte -1.
            const long offset = static_cast<long>(i) - static_cast<long>(start_);
            const char* where = offset < 0                             ? "guard before"
                                : static_cast<size_t>(offset) >= size_ ? "guard after"
                                                                       : "record";
            char line[200];
            std::snprintf(line, sizeof line, "%s: byte %ld (%s) is 0x%02x, expected 0x%02x", what.c_str(), offset,
                          where, storage_[i], expected[i]);
            // Stops at the first difference, so one comparison adds at most one failure however
            // many bytes were overwritten.
            return check(false, line);
        }
        return check(true, what + ": every byte as expected");
    }

private:
    // Used only to tell the record from the guard behind it when a difference is reported.
    size_t size_;
    std::vector<uint8_t> storage_;
    size_t start_ = 0;
};

// Forwards each call to the plugin's single entry point. Process-wide codes leave `instance` null;
// per-instance codes pass the handle that code 18 returned.
class Host {
public:
    explicit Host(PlugMain plugMain) : plugMain_(plugMain) {}
    Mixed call(uint32_t code, Mixed input, void* instance = nullptr) const { return plugMain_(code, input, instance); }

private:
    PlugMain plugMain_;
};

// Takes exactly `n` bytes and does not stop at a zero, which suits fixed-width fields that need
// not be terminated.
std::string text(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// ---- process-wide codes ----------------------------------------------------------

void informationRecords(const Host& host) {
    const Mixed info = host.call(0, u32(0));
    // The fields are read only when the answer can be a pointer; a zero or failed answer costs one
    // failure instead of a crash.
    if (check(info.raw != 0 && low(info) != kFailureValue, "code 0 answers a pointer")) {
        const void* r = info.pointer;
        check(read32(r, 0) == 2 && read32(r, 4) == 1, "code 0: API version 2.1 at bytes 0 and 4");
        check(text(static_cast<const uint8_t*>(r) + 8, 4) == "Zr51", "code 0: identifier \"Zr51\" at byte 8");
        // The name is exactly 16 characters, so it fills bytes 12 to 27 without a terminator and
        // the plugin type follows directly at byte 28.
        check(text(static_cast<const uint8_t*>(r) + 12, 16) == "Zorv FX Pinprint", "code 0: name at byte 12, 16 bytes");
        check(read32(r, 28) == 0, "code 0: plugin type 0 (effect) at byte 28");
    }
    const Mixed ext = host.call(13, u32(0));
    if (check(ext.raw != 0 && low(ext) != kFailureValue, "code 13 answers a pointer")) {
        const void* r = ext.pointer;
        check(read32(r, 0) == 1 && read32(r, 4) == 0, "code 13: plugin version 1.0 at bytes 0 and 4");
        const char* description = static_cast<const char*>(readPointer(r, 8));
        // Only the beginning of the description is compared; the text after the bracket may change
        // without failing this check.
        const std::string start =
            "The performer as a grid of printed dots on paper: round / square / diamond / LED dots (";
        check(description && std::strncmp(description, start.c_str(), start.size()) == 0,
              "code 13: description pointer at byte 8");
        const char* about = static_cast<const char*>(readPointer(r, 16));
        check(about && about[0] != '\0', "code 13: about pointer at byte 16");
        // Byte 24 holds a 32-bit value, so bytes 28 to 31 are padding before the next pointer, at
        // byte 32.
        check(read32(r, 24) == 0 && readPointer(r, 32) == nullptr, "code 13: no extended data (bytes 24 and 32)");
    }
}

void elementQueries(const Host& host) {
    // Parameter 3 has four elements, so (3, 2) is valid and (3, 4) is the first index past the
    // end. (12, 0) names a parameter that does not exist.
    const struct {
        uint32_t param, element;
        const char* name;  // null: out of range
    } cases[] = {{3, 2, "Diamond"}, {4, 4, "Amber LED"}, {10, 3, "Whole Frame"}, {3, 4, nullptr}, {12, 0, nullptr}};
    for (const auto& c : cases) {
        Guarded r(8);
        r.put32(0, c.param);
        r.put32(4, c.element);
        // One snapshot serves both calls, as neither may write to the record.
        const auto before = r.snapshot();
        const std::string label = "code 35/36 (" + std::to_string(c.param) + ", " + std::to_string(c.element) + ")";
        const Mixed name = host.call(35, ptr(r.data()));
        const Mixed value = host.call(36, ptr(r.data()));
        if (c.name) {
            check(name.pointer && std::strcmp(static_cast<const char*>(name.pointer), c.name) == 0,
                  label + ": names \"" + c.name + "\"");
            check(lowFloat(value) == static_cast<float>(c.element), label + ": value is the element's index");
        } else {
            // The two codes refuse differently: code 35 must answer zero in all 64 bits, code 36
            // the failure value in its low 32.
            check(name.raw == 0, label + ": out of range, code 35 answers null");
            check(low(value) == kFailureValue, label + ": out of range, code 36 fails");
        }
        r.matches(before, label + " reads its record only");
    }
}

void rangeAndThumbnail(const Host& host) {
    Guarded range(12);
    range.put32(0, 2);
    // -7 and 9 are deliberately not the right answers, so a plugin that reports success without
    // writing the range is caught.
    range.putFloat(4, -7.f);
    range.putFloat(8, 9.f);
    auto expected = range.snapshot();
    check(low(host.call(41, ptr(range.data()))) == 0, "code 41 succeeds");
    range.expectFloat(expected, 4, 0.f);
    range.expectFloat(expected, 8, 1.f);
    range.matches(expected, "code 41 writes minimum 0 at byte 4 and maximum 1 at byte 8");

    Guarded unknown(12);
    // The fill stays in bytes 4 to 11 here, so even a default range written before the failure
    // would show.
    unknown.put32(0, 12);
    const auto untouched = unknown.snapshot();
    check(low(host.call(41, ptr(unknown.data()))) == kFailureValue, "code 41 fails for parameter 12");
    unknown.matches(untouched, "code 41 for parameter 12 writes nothing");

    Guarded pixels(64);
    Guarded thumb(16);
    // Sizes other than zero, so that the zeroes expected after the call can only come from the
    // plugin.
    thumb.put32(0, 64);
    thumb.put32(4, 48);
    thumb.putPointer(8, pixels.data());
    // Taken before the call and edited after it: the two sizes are replaced, while the pointer at
    // byte 8 must survive as it was.
    expected = thumb.snapshot();
    const auto pixelsBefore = pixels.snapshot();
    check(low(host.call(42, ptr(thumb.data()))) == kFailureValue, "code 42 fails: no thumbnail");
    thumb.expect32(expected, 0, 0);
    thumb.expect32(expected, 4, 0);
    thumb.matches(expected, "code 42 zeroes width (byte 0) and height (byte 4), keeps the pixel pointer");
    pixels.matches(pixelsBefore, "code 42 leaves the host's pixel buffer alone");
}

// Codes 50 and 51: a text copied into the host's buffer, at most its size, no terminator.
void textIntoBuffer(const Host& host, uint32_t code, void* instance, uint32_t param, uint32_t size,
                    const char* expectedText) {
    // The '#' fill makes a terminator or a surplus byte visible. For "Pers" with size 4, bytes 4
    // to 15 must still be '#'. `size` must not exceed the 16 bytes allocated here.
    Guarded buffer(16, '#');
    Guarded r(24);
    r.put32(0, param);
    // The pointer sits at byte 8, not 4, because of its alignment; bytes 4 to 7 and 20 to 23 are
    // padding and must keep their fill.
    r.putPointer(8, buffer.data());
    r.put32(16, size);
    const auto recordBefore = r.snapshot();
    auto bufferExpected = buffer.snapshot();
    // strlen leaves out the terminator, so the expected block holds the characters alone.
    buffer.expectBytes(bufferExpected, 0, expectedText, std::strlen(expectedText));
    const std::string label = "code " + std::to_string(code) + " (parameter " + std::to_string(param) + ", buffer " +
                              std::to_string(size) + ")";
    check(low(host.call(code, ptr(r.data()), instance)) == 0, label + " succeeds");
    r.matches(recordBefore, label + " leaves its record alone");
    buffer.matches(bufferExpected, label + " copies \"" + expectedText + "\" only");
}

// ---- per-instance codes ---------------------------------------------------------------

// Shapes that tell every field apart: a picture neither square nor its
// texture's size, an output neither square nor at the viewport origin, and a
// host framebuffer larger than either output, so that a draw at the wrong
// size shows outside the viewport's rectangle.
constexpr uint32_t kPictureWidth = 12, kPictureHeight = 7;  // the input picture
constexpr uint32_t kTextureWidth = 20, kTextureHeight = 9;  // the texture holding it
constexpr uint32_t kViewportX = 5, kViewportY = 3;          // where the host places the output
constexpr uint32_t kOutputWidth = 12, kOutputHeight = 7;    // viewport of code 18
constexpr uint32_t kResizedWidth = 9, kResizedHeight = 5;   // viewport of code 23
constexpr uint32_t kResizedX = 2, kResizedY = 4;
constexpr int kFramebufferWidth = 24, kFramebufferHeight = 16;  // the host's target

void fillViewport(Guarded& viewport, uint32_t x = kViewportX, uint32_t y = kViewportY, uint32_t width = kOutputWidth,
                  uint32_t height = kOutputHeight) {
    viewport.put32(0, x);
    viewport.put32(4, y);
    viewport.put32(8, width);
    viewport.put32(12, height);
}

void* createInstance(const Host& host) {
    Guarded viewport(16);
    fillViewport(viewport);
    const auto before = viewport.snapshot();
    const Mixed handle = host.call(18, ptr(viewport.data()));
    check(handle.raw != 0 && low(handle) != kFailureValue, "code 18 gives an instance for a 12 x 7 viewport at (5, 3)");
    viewport.matches(before, "code 18 reads its viewport only");
    return low(handle) == kFailureValue ? nullptr : handle.pointer;
}

void setParameter(const Host& host, void* instance, uint32_t index, float value) {
    Guarded r(16);
    r.put32(0, index);
    // Clears the whole 64-bit slot before the float goes into its first four bytes, so the other
    // four are zero instead of fill. In the opposite order the value would be erased.
    r.put64(8, 0);
    r.putFloat(8, value);
    const auto before = r.snapshot();
    const std::string label = "code 8 (parameter " + std::to_string(index) + " = " + std::to_string(value) + ")";
    check(low(host.call(8, ptr(r.data()), instance)) == 0, label + " succeeds");
    r.matches(before, label + " reads its record only");
    // Exact comparison is intended: the value must be stored as given, without scaling or
    // rounding.
    check(lowFloat(host.call(9, u32(index), instance)) == value, label + ": code 9 reads the value back");
}

void readOnlyRecords(const Host& host, void* instance) {
    {
        Guarded r(16);
        r.put32(0, 3);
        r.put32(4, 1);
        r.put64(8, 0);
        r.putFloat(8, 1.f);
        const auto before = r.snapshot();
        check(low(host.call(37, ptr(r.data()), instance)) == 0, "code 37 (parameter 3, element 1) succeeds");
        r.matches(before, "code 37 reads its record only");
        // Code 36 is answered process-wide (no instance in its call): what an
        // instance stored through code 37 must not change the element values
        // every other instance and the host's parameter list are built from.
        r.putFloat(8, 2.5f);
        check(low(host.call(37, ptr(r.data()), instance)) == 0, "code 37 (parameter 3, element 1 = 2.5) succeeds");
        Guarded query(8);
        query.put32(0, 3);
        query.put32(4, 1);
        check(lowFloat(host.call(36, ptr(query.data()))) == 1.f,
              "code 36 after code 37: element 1 of parameter 3 still has the value 1 process-wide");
        r.put32(4, 9);
        const auto outOfRange = r.snapshot();
        check(low(host.call(37, ptr(r.data()), instance)) == kFailureValue, "code 37 fails for element 9 of 4");
        r.matches(outOfRange, "code 37 out of range writes nothing");
    }
    {
        Guarded r(8);
        r.putFloat(0, 128.f);
        r.putFloat(4, 0.25f);
        const auto before = r.snapshot();
        check(low(host.call(38, ptr(r.data()), instance)) == 0, "code 38 (128 bpm, phase 0.25) succeeds");
        r.matches(before, "code 38 reads its record only");
    }
    {
        Guarded name(16, 'n'), version(16, 'v');
        std::memcpy(name.data(), "contract host", 14);
        std::memcpy(version.data(), "1.0", 4);
        Guarded r(16);
        r.putPointer(0, name.data());
        r.putPointer(8, version.data());
        const auto before = r.snapshot(), nameBefore = name.snapshot(), versionBefore = version.snapshot();
        check(low(host.call(39, ptr(r.data()), instance)) == 0, "code 39 succeeds");
        r.matches(before, "code 39 reads its record only");
        name.matches(nameBefore, "code 39 leaves the host name alone");
        version.matches(versionBefore, "code 39 leaves the host version alone");
    }
    {
        Guarded seconds(8);
        const double t = 12.5;
        std::memcpy(seconds.data(), &t, 8);
        const auto before = seconds.snapshot();
        check(low(host.call(20, ptr(seconds.data()), instance)) == 0, "code 20 (12.5 s) succeeds");
        seconds.matches(before, "code 20 reads its double only");
    }
    {
        Guarded viewport(16);
        fillViewport(viewport);
        const auto before = viewport.snapshot();
        check(low(host.call(23, ptr(viewport.data()), instance)) == 0, "code 23 succeeds");
        viewport.matches(before, "code 23 reads its viewport only");
    }
}

// Expects no pending event whenever it is called. main calls it before and after drawing, so
// setting parameters and drawing frames must not queue one either.
void parameterEvents(const Host& host, void* instance) {
    {
        // The usual poll: a buffer of 4 events, its capacity in the count.
        Guarded events(4 * 16, 0x5A);
        // Bytes 0 to 3 carry the count in both directions: capacity going in, number of events
        // coming out. Bytes 4 to 7 are padding.
        Guarded r(16);
        r.put32(0, 4);
        r.putPointer(8, events.data());
        auto expected = r.snapshot();
        const auto eventsBefore = events.snapshot();
        check(low(host.call(46, ptr(r.data()), instance)) == 0, "code 46 with a buffer of 4 succeeds");
        r.expect32(expected, 0, 0);
        r.matches(expected, "code 46 with a buffer: count 0 at byte 0, the events pointer at byte 8 unchanged");
        events.matches(eventsBefore, "code 46 writes no event into the host's buffer");
    }
    {
        // Asking for the number pending: null buffer, whatever was in the count.
        Guarded r(16);
        // A value that cannot be taken for a real count, so the zero expected afterwards proves
        // that the plugin wrote it.
        r.put32(0, 0xDEADBEEFu);
        r.putPointer(8, nullptr);
        auto expected = r.snapshot();
        check(low(host.call(46, ptr(r.data()), instance)) == 0, "code 46 with a null buffer succeeds");
        r.expect32(expected, 0, 0);
        r.matches(expected, "code 46 with a null buffer: count 0 at byte 0, nothing else written");
    }
    // The record pointer itself is null here, unlike the case above, where only the buffer inside
    // the record is. It must be refused without being followed.
    check(low(host.call(46, ptr(nullptr), instance)) == kFailureValue, "code 46 without a record fails");
}

// The host's framebuffer after a Mix 0 frame: inside the viewport's
// rectangle (at the framebuffer's origin: the viewport's x and y place the
// output in the host's composition, not in its framebuffer) the picture
// resampled to width x height, bilinear as the copy pass samples it, the rest
// untouched (transparent black). Returns a description of the first
// mismatch, empty when all hold.
std::string compareOutput(const std::vector<uint8_t>& drawn, const std::vector<uint8_t>& picture, int width, int height,
                          int& worst) {
    worst = 0;
    const auto texel = [&](int x, int y, int c) {
        x = std::clamp(x, 0, static_cast<int>(kPictureWidth) - 1);
        y = std::clamp(y, 0, static_cast<int>(kPictureHeight) - 1);
        return static_cast<double>(
            picture[(static_cast<size_t>(y) * kPictureWidth + static_cast<size_t>(x)) * 4 + static_cast<size_t>(c)]);
    };
    for (int y = 0; y < kFramebufferHeight; ++y)
        for (int x = 0; x < kFramebufferWidth; ++x)
            for (int c = 0; c < 4; ++c) {
                double expected = 0.0;
                if (x < width && y < height) {
                    // Texel coordinates of the sample point, picture texels at integer + 0.5.
                    const double s = (x + 0.5) / width * kPictureWidth - 0.5;
                    const double t = (y + 0.5) / height * kPictureHeight - 0.5;
                    const int x0 = static_cast<int>(std::floor(s)), y0 = static_cast<int>(std::floor(t));
                    const double fx = s - x0, fy = t - y0;
                    expected = (texel(x0, y0, c) * (1 - fx) + texel(x0 + 1, y0, c) * fx) * (1 - fy) +
                               (texel(x0, y0 + 1, c) * (1 - fx) + texel(x0 + 1, y0 + 1, c) * fx) * fy;
                }
                const int got = drawn[(static_cast<size_t>(y) * kFramebufferWidth + static_cast<size_t>(x)) * 4 +
                                      static_cast<size_t>(c)];
                const int difference = static_cast<int>(std::lround(std::abs(got - expected)));
                worst = std::max(worst, difference);
                if (difference > 2) {
                    char where[160];
                    std::snprintf(where, sizeof where, "pixel (%d, %d) channel %d is %d, expected %.1f", x, y, c, got,
                                  expected);
                    return where;
                }
            }
    return {};
}

void drawFrame(const Host& host, void* instance) {
    // A 12 x 7 picture in the lower left of a 20 x 9 texture, whose unused
    // part is magenta (gl_surfaces): red tells the column, green the row.
    std::vector<uint8_t> picture(kPictureWidth * kPictureHeight * 4);
    for (uint32_t y = 0; y < kPictureHeight; ++y)
        for (uint32_t x = 0; x < kPictureWidth; ++x) {
            uint8_t* p = &picture[(y * kPictureWidth + x) * 4];
            p[0] = static_cast<uint8_t>(10 + x * 20);
            p[1] = static_cast<uint8_t>(20 + y * 35);
            p[2] = static_cast<uint8_t>(40 + (x + y) * 9);
            p[3] = 255;
        }
    std::string error;
    fxhost::InputTexture input;
    fxhost::OutputTarget output;
    if (!check(input.create(picture.data(), kPictureWidth, kPictureHeight, kTextureWidth, kTextureHeight, error) &&
                   output.create(kFramebufferWidth, kFramebufferHeight, error),
               "host textures and framebuffer " + error))
        return;

    Guarded texture(20);
    texture.put32(0, kPictureWidth);
    texture.put32(4, kPictureHeight);
    texture.put32(8, kTextureWidth);
    texture.put32(12, kTextureHeight);
    texture.put32(16, input.name);
    Guarded inputs(8);
    inputs.putPointer(0, texture.data());
    Guarded frame(24);
    frame.put32(0, 1);
    frame.putPointer(8, inputs.data());
    frame.put32(16, output.framebuffer);
    const auto frameBefore = frame.snapshot(), inputsBefore = inputs.snapshot(), textureBefore = texture.snapshot();

    // Mix 0 passes the picture through: the texture name, the four sizes, the
    // framebuffer and the viewport's size were read at their offsets (a
    // swapped or wrong size scales, crops or shows magenta, or the frame is
    // refused).
    const auto passThrough = [&](int width, int height, const std::string& label) {
        output.clear();
        check(low(host.call(17, ptr(frame.data()), instance)) == 0, label + ": code 17 draws a frame");
        frame.matches(frameBefore, label + ": code 17 reads its frame record only");
        inputs.matches(inputsBefore, label + ": code 17 leaves the array of texture pointers alone");
        texture.matches(textureBefore, label + ": code 17 reads its texture record only");
        std::vector<uint8_t> drawn;
        output.read(drawn);
        int worst = 0;
        const std::string mismatch = compareOutput(drawn, picture, width, height, worst);
        check(mismatch.empty(), label + ": the " + std::to_string(kPictureWidth) + " x " +
                                    std::to_string(kPictureHeight) + " picture drawn " + std::to_string(width) + " x " +
                                    std::to_string(height) + " and nothing outside (largest difference " +
                                    std::to_string(worst) + ") " + mismatch);
    };
    setParameter(host, instance, 9, 0.f);  // Mix
    passThrough(kOutputWidth, kOutputHeight, "code 17 with Mix 0");

    Guarded viewport(16);
    fillViewport(viewport, kResizedX, kResizedY, kResizedWidth, kResizedHeight);
    const auto viewportBefore = viewport.snapshot();
    check(low(host.call(23, ptr(viewport.data()), instance)) == 0, "code 23 to 9 x 5 at (2, 4) succeeds");
    viewport.matches(viewportBefore, "code 23 reads its viewport only");
    passThrough(kResizedWidth, kResizedHeight, "code 17 after code 23");

    setParameter(host, instance, 9, 1.f);
    setParameter(host, instance, 10, 3.f);  // Person: Whole Frame
    check(low(host.call(17, ptr(frame.data()), instance)) == 0, "code 17 draws the look");
    frame.matches(frameBefore, "code 17 (look) reads its frame record only");
    input.release();
    output.release();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: host_contract PLUGIN\n");
        return 2;
    }
    // A debug context: the driver's errors and high-severity reports fail the
    // contract (the first reports are printed on stderr as they come).
    fxhost::HeadlessGl gl;
    if (!gl.create(true)) {
        std::fprintf(stderr, "host_contract: no OpenGL context: %s\n", gl.error().c_str());
        return 1;
    }
    fxhost::GlDriverReports driver{"host_contract"};
    const bool driverChecked = fxhost::collectGlDriverReports(driver);
    if (!driverChecked)
        std::printf("host_contract: this GL driver offers no debug output; its errors are not checked\n");
    std::string error;
    void* library = fxhost::platform::openLibrary(argv[1], error);
    if (!library) {
        std::fprintf(stderr, "host_contract: %s\n", error.c_str());
        return 1;
    }
    auto plugMain = reinterpret_cast<PlugMain>(fxhost::platform::findSymbol(library, "plugMain"));
    if (!plugMain) {
        std::fprintf(stderr, "host_contract: %s exports no plugMain\n", argv[1]);
        return 1;
    }
    const Host host(plugMain);
    check(low(host.call(34, u32(0))) == 0, "code 34 initialises");
    informationRecords(host);
    elementQueries(host);
    rangeAndThumbnail(host);
    textIntoBuffer(host, 50, nullptr, 10, 4, "Pers");
    textIntoBuffer(host, 50, nullptr, 10, 16, "Person");
    textIntoBuffer(host, 50, nullptr, 9, 16, "Mix");
    textIntoBuffer(host, 50, nullptr, 0, 0, "");

    if (void* instance = createInstance(host)) {
        readOnlyRecords(host, instance);
        parameterEvents(host, instance);
        textIntoBuffer(host, 51, instance, 0, 16, "");
        drawFrame(host, instance);
        parameterEvents(host, instance);  // after frames too
        check(low(host.call(19, u32(0), instance)) == 0, "code 19 destroys the instance");
    }
    check(low(host.call(2, u32(0))) == 0, "code 2 releases the plugin");
    fxhost::platform::closeLibrary(library);
    if (driverChecked)
        check(driver.serious == 0, "no GL driver error or high-severity message (" + std::to_string(driver.serious) +
                                       " of " + std::to_string(driver.all) + " reports; the first " +
                                       std::to_string(fxhost::GlDriverReports::kPrinted) + " on stderr)");
    fxhost::disableGlDebugOutput();
    gl.destroy();
    std::printf("host_contract: %d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
