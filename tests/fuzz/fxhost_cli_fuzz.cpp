// fxhost's parsing of what a user hands it: the info and render command lines,
// output-name patterns, and PNG / JPEG pictures (from memory and from a file).
// The first byte picks the mode; the rest is the command line (arguments
// separated by NUL bytes), the pattern text or the picture's bytes.
//
// Oracles beyond the sanitizers: parsed options hold only values the parser
// promises; a sequence pattern made from any path is accepted and expands to
// the path with the frame number before its extension; a decoded picture has
// the size it claims, and opaque pixels survive the trip to the GL layout and
// back.
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli_options.h"
#include "image_io.h"

namespace {

// Pictures above this many pixels are accepted by the host by design (up to
// kMaxImageEdge on a side, kMaxImagePixels in all); the fuzzer leaves them
// undecoded to keep its memory small.
constexpr long long kMaxDecodedPixels = 4096LL * 4096LL;

enum Mode : uint8_t { kInfoArgs, kRenderArgs, kPattern, kImageMemory, kImageFile, kModeCount };

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fxhost_cli_fuzz: oracle failed: %s %s\n", what, detail.c_str());
    std::abort();
}

std::vector<std::string> splitArgs(const uint8_t* data, size_t size) {
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += static_cast<char>(data[i]);
    }
    return args;
}

void checkRender(const fxhost::RenderOptions& o) {
    auto sizeOk = [](int w, int h) {
        return (w == 0 && h == 0) || (w >= 1 && h >= 1 && w <= fxhost::kMaxImageEdge && h <= fxhost::kMaxImageEdge);
    };
    if (o.plugin.empty() || o.in.empty() || o.out.empty()) fail("accepted render options miss a path");
    if (!sizeOk(o.width, o.height) || !sizeOk(o.padWidth, o.padHeight)) fail("accepted size out of range");
    if (o.frames < 1 || o.frames > fxhost::kMaxFrames) fail("accepted frame count out of range");
    if (!(o.fps > 0 && o.fps <= fxhost::kMaxFps)) fail("accepted frame rate out of range");
    for (const auto& [name, value] : o.sets)
        if (name.empty()) fail("accepted --set without a name");
    bool hasNumber = false;
    if (fxhost::checkPattern(o.out, hasNumber) && hasNumber) (void)fxhost::expandPattern(o.out, o.frames);
}

// The sequence pattern of `path`, expanded for frame 7, is the path with
// "_0007" before its extension (after its last '/').
void checkSequence(const std::string& path) {
    const std::string pattern = fxhost::sequencePattern(path);
    bool hasNumber = false;
    if (!fxhost::checkPattern(pattern, hasNumber) || !hasNumber) fail("sequence pattern refused for", path);
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    const bool extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string expected = extension ? path.substr(0, dot) + "_0007" + path.substr(dot) : path + "_0007";
    if (fxhost::expandPattern(pattern, 7) != expected) fail("sequence pattern expands wrongly for", path);
}

void checkPicture(const fxhost::Image& img) {
    if (img.width < 1 || img.height < 1 || img.width > fxhost::kMaxImageEdge || img.height > fxhost::kMaxImageEdge)
        fail("decoded picture has an impossible size");
    if (img.rgba.size() != size_t(img.width) * size_t(img.height) * 4) fail("decoded picture has the wrong byte count");
    const std::vector<uint8_t> gl = fxhost::toGlPixels(img);
    const fxhost::Image back = fxhost::fromGlPixels(gl.data(), img.width, img.height);
    for (size_t i = 0; i < img.rgba.size(); i += 4)
        for (size_t c = 0; c < 4; ++c) {
            const uint8_t a = img.rgba[i + 3];
            const uint8_t expected = c == 3 ? a : a == 255 ? img.rgba[i + c] : back.rgba[i + c];
            if (a == 0 && c < 3 && back.rgba[i + c] != 0) fail("transparent pixel kept its colour");
            if (back.rgba[i + c] != expected) fail("opaque pixel changed on the way to GL and back");
        }
}

bool smallEnough(const uint8_t* data, size_t size) {
    int w = 0, h = 0;
    std::string error;
    if (!fxhost::probeImage(data, size, "fuzz", w, h, error)) return true;                      // refused anyway
    if (w < 1 || h < 1 || w > fxhost::kMaxImageEdge || h > fxhost::kMaxImageEdge) return true;  // refused anyway
    return static_cast<long long>(w) * h <= kMaxDecodedPixels;
}

std::string tempPath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/fxhost_cli_fuzz_XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        std::perror("fxhost_cli_fuzz: mkstemp");
        std::exit(1);
    }
    close(fd);
    tempPath = pattern;
    std::atexit([] { std::remove(tempPath.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const auto mode = static_cast<Mode>(data[0] % kModeCount);
    const uint8_t* body = data + 1;
    const size_t bodySize = size - 1;
    switch (mode) {
    case kInfoArgs: {
        fxhost::InfoOptions o;
        if (fxhost::parseInfo(splitArgs(body, bodySize), o).empty() && o.plugin.empty())
            fail("accepted info options without a plugin");
        break;
    }
    case kRenderArgs: {
        fxhost::RenderOptions o;
        if (fxhost::parseRender(splitArgs(body, bodySize), o).empty()) checkRender(o);
        break;
    }
    case kPattern: {
        const std::string text(reinterpret_cast<const char*>(body), bodySize);
        bool hasNumber = false;
        if (fxhost::checkPattern(text, hasNumber)) (void)fxhost::expandPattern(text, 123456);
        checkSequence(text);
        int w = 0, h = 0;
        double v = 0;
        (void)fxhost::parseSize(text, w, h);
        (void)fxhost::parseNumber(text, v);
        break;
    }
    case kImageMemory: {
        if (!smallEnough(body, bodySize)) break;
        fxhost::Image img;
        std::string error;
        if (fxhost::decodeImage(body, bodySize, "fuzz", img, error))
            checkPicture(img);
        else if (error.empty())
            fail("refused picture without a reason");
        break;
    }
    case kImageFile: {
        if (!smallEnough(body, bodySize)) break;
        std::FILE* f = std::fopen(tempPath.c_str(), "wb");
        if (!f) break;
        std::fwrite(body, 1, bodySize, f);
        std::fclose(f);
        fxhost::Image img;
        std::string error;
        if (fxhost::loadImage(tempPath, img, error))
            checkPicture(img);
        else if (error.empty())
            fail("refused picture without a reason");
        break;
    }
    default: break;
    }
    return 0;
}
