// fxdepth: runs fx::Depth and fx::LowBlur on one picture in a headless GL
// context and writes their textures as PNG.
//
//   fxdepth [--factor N] [--radius R] [--iterations K] IN.png OUT_DIR
//
// Writes OUT_DIR/depth.png (224 x 224 grey, brighter = nearer, the picture
// squeezed to a square as the analyser sees it) and OUT_DIR/lowblur.png (the
// reduced image: red = luma, green = person mask (here a white mask: the whole
// frame), blue = alpha). Defaults: factor 8, radius 4, 2 iterations.
#include <chrono>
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

int usage() {
    std::fprintf(stderr, "usage: fxdepth [--factor N] [--radius R] [--iterations K] IN.png OUT_DIR\n");
    return 2;
}

// A colour texture as RGBA8, rows bottom-up.
std::vector<uint8_t> readTexture(uint32_t texture, int w, int h) {
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    fxhost::readTexture(texture, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

bool save(const std::string& path, std::vector<uint8_t> pixels, int w, int h, bool grey) {
    if (grey)  // a single-channel texture reads back as (r, 0, 0, 1)
        for (size_t i = 0; i < pixels.size(); i += 4) pixels[i + 1] = pixels[i + 2] = pixels[i];
    std::string error;
    if (!fxhost::savePng(path, fxhost::fromGlPixels(pixels.data(), w, h), error)) {
        std::fprintf(stderr, "fxdepth: %s\n", error.c_str());
        return false;
    }
    std::printf("wrote %s (%dx%d)\n", path.c_str(), w, h);
    return true;
}

bool parseInt(const char* text, int& out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < -100000 || v > 100000) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int factor = 8, iterations = 2;
    float radius = 4.0f;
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
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) return usage();
    const std::string outDir = positional[1];

    fxhost::Image picture;
    std::string error;
    if (!fxhost::loadImage(positional[0], picture, error)) {
        std::fprintf(stderr, "fxdepth: %s\n", error.c_str());
        return 1;
    }
    fxhost::HeadlessGl gl;
    if (!gl.create()) {
        std::fprintf(stderr, "fxdepth: %s\n", gl.error().c_str());
        return 1;
    }
    fx::processLog().setCallback([](const char* line) { std::fprintf(stderr, "log: %s\n", line); });
    fx::flushLog();  // this thread renders from here on

    int status = 0;
    fx::Texture source, whiteMask;
    const std::vector<uint8_t> pixels = fxhost::toGlPixels(picture);
    const uint8_t white = 255;
    fx::RenderTarget host;  // stands in for the host's framebuffer
    fx::Depth depth;
    fx::LowBlur blur;
    if (!source.create(picture.width, picture.height, GL_RGBA8, true, false, pixels.data()) ||
        !whiteMask.create(1, 1, GL_R8, true, false, &white) ||
        !host.create(picture.width, picture.height, GL_RGBA8, true, false) || !depth.init() || !blur.init()) {
        std::fprintf(stderr, "fxdepth: GL set-up failed\n");
        status = 1;
    }

    if (status == 0) {
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + std::chrono::seconds(kWaitSeconds);
        while (depth.uploadedSerial < 1 && std::chrono::steady_clock::now() < deadline) {
            depth.update(source.id, 1.0f, 1.0f, 0.0, host.fbo);
            fx::flushLog();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!depth.valid) {
            std::fprintf(stderr, "fxdepth: no depth result after %.0f s\n", seconds);
            status = 1;
        } else {
            std::printf("depth: first result after %.2f s (read-back, network, mapping)\n", seconds);
            if (!save(outDir + "/depth.png", readTexture(depth.depthTexture.id, fx::Depth::kSide, fx::Depth::kSide),
                      fx::Depth::kSide, fx::Depth::kSide, true))
                status = 1;
        }

        fx::FrameContext context;
        context.width = picture.width;
        context.height = picture.height;
        context.inputTexture = source.id;
        context.maskTexture = whiteMask.id;
        context.targetFramebuffer = host.fbo;
        const uint32_t blurred = blur.run(context, factor, radius, iterations);
        if (!save(outDir + "/lowblur.png", readTexture(blurred, blur.targetA.color.width, blur.targetA.color.height),
                  blur.targetA.color.width, blur.targetA.color.height, false))
            status = 1;
    }

    depth.release();
    blur.release();
    host.release();
    whiteMask.release();
    source.release();
    fx::flushLog();
    fx::processLog().setCallback(nullptr);
    gl.destroy();
    return status;
}
