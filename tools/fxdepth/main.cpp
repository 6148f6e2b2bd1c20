// fxdepth: runs fx::Depth and fx::LowBlur on a picture in a headless GL
// context and writes their textures as PNG.
//
//   fxdepth [--factor N] [--radius R] [--iterations K] IN.png OUT_DIR
//   fxdepth --sheet OUT.png IN.png...
//
// The first form writes OUT_DIR/depth.png (224 x 224 grey, brighter = nearer,
// the picture squeezed to a square as the analyser sees it) and
// OUT_DIR/lowblur.png (the reduced image: red = luma, green = person mask
// (here a white mask: the whole frame), blue = alpha). Defaults: factor 8,
// radius 4, 2 iterations.
// The second writes one picture with a row per input: on the left the 224 x 224
// image the analyser read back (what the network saw), on the right its depth.
// Every input gets a fresh analyser, so each shows a first result, unsmoothed
// by the range of the picture before it.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "analysis/depth.h"
#include "analysis/lowblur.h"
#include "fx/gl.h"
#include "gl_surfaces.h"
#include "headless_gl.h"
#include "image_io.h"
#include "plugin/log_queue.h"

namespace {

constexpr int kWaitSeconds = 120;  // longest wait for the depth worker's first result
constexpr int kSheetGutter = 4;    // white pixels between and around the sheet's pictures

int usage() {
    std::fprintf(stderr,
                 "usage: fxdepth [--factor N] [--radius R] [--iterations K] IN.png OUT_DIR\n"
                 "       fxdepth --sheet OUT.png IN.png...\n");
    return 2;
}

// A texture as RGBA8, rows bottom-up.
std::vector<uint8_t> readTexture(uint32_t texture, int w, int h) {
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    fxhost::readTexture(texture, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

// A texture as a top-down picture; a single-channel texture reads back as
// (r, 0, 0, 1) and is spread to grey.
fxhost::Image readPicture(uint32_t texture, int w, int h, bool grey) {
    std::vector<uint8_t> pixels = readTexture(texture, w, h);
    if (grey)
        for (size_t i = 0; i < pixels.size(); i += 4) pixels[i + 1] = pixels[i + 2] = pixels[i];
    return fxhost::fromGlPixels(pixels.data(), w, h);
}

bool save(const std::string& path, const fxhost::Image& image) {
    std::string error;
    if (!fxhost::savePng(path, image, error)) {
        std::fprintf(stderr, "fxdepth: %s\n", error.c_str());
        return false;
    }
    std::printf("wrote %s (%dx%d)\n", path.c_str(), image.width, image.height);
    return true;
}

bool parseInt(const char* text, int& out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < -100000 || v > 100000) return false;
    out = static_cast<int>(v);
    return true;
}

// Drives `depth` as a host would until its first result has been uploaded.
bool waitForDepth(fx::Depth& depth, uint32_t source, uint32_t hostFbo) {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(kWaitSeconds);
    while (depth.uploadedSerial < 1 && std::chrono::steady_clock::now() < deadline) {
        depth.update(source, 1.0f, 1.0f, 0.0, hostFbo);
        fx::flushLog();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!depth.valid) {
        std::fprintf(stderr, "fxdepth: no depth result after %.0f s\n", seconds);
        return false;
    }
    std::printf("depth: first result after %.2f s (read-back, network, mapping)\n", seconds);
    return true;
}

// Copies `from` into `to` with its top-left corner at (x, y); both top-down RGBA.
void place(const fxhost::Image& from, fxhost::Image& to, int x, int y) {
    for (int row = 0; row < from.height; ++row) {
        const auto src = from.rgba.begin() + static_cast<std::ptrdiff_t>(row) * from.width * 4;
        const auto dst = to.rgba.begin() + (static_cast<std::ptrdiff_t>(y + row) * to.width + x) * 4;
        std::copy(src, src + static_cast<std::ptrdiff_t>(from.width) * 4, dst);
    }
}

struct GlPicture {
    fx::Texture source;
    fx::RenderTarget host;  // stands in for the host's framebuffer

    bool create(const fxhost::Image& picture) {
        const std::vector<uint8_t> pixels = fxhost::toGlPixels(picture);
        return source.create(picture.width, picture.height, GL_RGBA8, true, false, pixels.data()) &&
               host.create(picture.width, picture.height, GL_RGBA8, true, false);
    }
    void release() {
        host.release();
        source.release();
    }
};

// One row per picture: what the analyser read back, then its depth.
int makeSheet(const std::string& outPath, const std::vector<std::string>& inputs) {
    constexpr int side = fx::Depth::kSide;
    fxhost::Image sheet;
    sheet.width = 2 * side + 3 * kSheetGutter;
    sheet.height = static_cast<int>(inputs.size()) * (side + kSheetGutter) + kSheetGutter;
    sheet.rgba.assign(static_cast<size_t>(sheet.width) * static_cast<size_t>(sheet.height) * 4, 255);
    for (size_t i = 0; i < inputs.size(); ++i) {
        fxhost::Image picture;
        std::string error;
        if (!fxhost::loadImage(inputs[i], picture, error)) {
            std::fprintf(stderr, "fxdepth: %s\n", error.c_str());
            return 1;
        }
        GlPicture gl;
        fx::Depth depth;
        bool ok = gl.create(picture) && depth.init();
        if (!ok) std::fprintf(stderr, "fxdepth: GL set-up failed\n");
        ok = ok && waitForDepth(depth, gl.source.id, gl.host.fbo);
        if (ok) {
            const int y = kSheetGutter + static_cast<int>(i) * (side + kSheetGutter);
            place(readPicture(depth.target.color.id, side, side, false), sheet, kSheetGutter, y);
            place(readPicture(depth.depthTexture.id, side, side, true), sheet, side + 2 * kSheetGutter, y);
        }
        depth.release();
        gl.release();
        fx::flushLog();
        if (!ok) return 1;
        std::printf("row %zu: %s\n", i + 1, inputs[i].c_str());
    }
    return save(outPath, sheet) ? 0 : 1;
}

// depth.png and lowblur.png of one picture.
int analyseOne(const std::string& inPath, const std::string& outDir, int factor, float radius, int iterations) {
    fxhost::Image picture;
    std::string error;
    if (!fxhost::loadImage(inPath, picture, error)) {
        std::fprintf(stderr, "fxdepth: %s\n", error.c_str());
        return 1;
    }
    int status = 0;
    GlPicture gl;
    fx::Texture whiteMask;
    const uint8_t white = 255;
    fx::Depth depth;
    fx::LowBlur blur;
    if (!gl.create(picture) || !whiteMask.create(1, 1, GL_R8, true, false, &white) || !depth.init() || !blur.init()) {
        std::fprintf(stderr, "fxdepth: GL set-up failed\n");
        status = 1;
    }

    if (status == 0) {
        if (!waitForDepth(depth, gl.source.id, gl.host.fbo) ||
            !save(outDir + "/depth.png", readPicture(depth.depthTexture.id, fx::Depth::kSide, fx::Depth::kSide, true)))
            status = 1;

        fx::FrameContext context;
        context.width = picture.width;
        context.height = picture.height;
        context.inputTexture = gl.source.id;
        context.maskTexture = whiteMask.id;
        context.targetFramebuffer = gl.host.fbo;
        const uint32_t blurred = blur.run(context, factor, radius, iterations);
        if (!save(outDir + "/lowblur.png",
                  readPicture(blurred, blur.targetA.color.width, blur.targetA.color.height, false)))
            status = 1;
    }

    depth.release();
    blur.release();
    whiteMask.release();
    gl.release();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    int factor = 8, iterations = 2;
    float radius = 4.0f;
    std::string sheetPath;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--factor" || a == "--iterations" || a == "--radius") && i + 1 < argc) {
            const char* v = argv[++i];
            if (a == "--radius") {
                char* end = nullptr;
                radius = std::strtof(v, &end);
                if (end == v || *end != '\0' || !(radius >= 0.0f && radius <= 1000.0f)) return usage();
            } else if (!parseInt(v, a == "--factor" ? factor : iterations)) {
                return usage();
            }
        } else if (a == "--sheet" && i + 1 < argc) {
            sheetPath = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            positional.push_back(a);
        }
    }
    if (sheetPath.empty() ? positional.size() != 2 : positional.empty()) return usage();

    fxhost::HeadlessGl gl;
    if (!gl.create()) {
        std::fprintf(stderr, "fxdepth: %s\n", gl.error().c_str());
        return 1;
    }
    fx::processLog().setCallback([](const char* line) { std::fprintf(stderr, "log: %s\n", line); });
    fx::flushLog();  // this thread renders from here on

    const int status = sheetPath.empty() ? analyseOne(positional[0], positional[1], factor, radius, iterations)
                                         : makeSheet(sheetPath, positional);

    fx::flushLog();
    fx::processLog().setCallback(nullptr);
    gl.destroy();
    return status;
}
