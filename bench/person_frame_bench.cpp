// Render-thread cost of the performer analysis, measured through the plugin's
// entry point: two instances render the same photograph side by side, one in
// "Whole Frame" (no analysis) and one in "AI Person", at a 30 fps pace, and
// the median time of each instance's frame call is reported with their ratio.
// The networks run on the analyser's worker thread, so the two should be close
// on a GPU. A third instance in "Input Alpha" (mask pass from the alpha, no
// read-back, no analysis) separates the cost of the mask pass itself.
//
//   pinprint_bench_person [PHOTO] [FRAMES]   (defaults: anne_helene.jpg, 150)
#include <GL/glew.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "headless_gl.h"
#include "image_io.h"
#include "plugin_host.h"

int main(int argc, char** argv) {
    std::string photoPath, why;
    int frames = 0;
    fxhost::Image photo;
    fxhost::HeadlessGl gl;
    if (!bench::start(argc, argv, photoPath, frames, photo, gl)) return 1;
    constexpr int kModes = 3;
    const char* modes[kModes] = {"Whole Frame", "AI Person", "Input Alpha"};
    fxhost::PluginHost hosts[kModes];
    fxhost::OutputTarget targets[kModes];
    fxhost::InputTexture input;
    const std::vector<uint8_t> pixels = fxhost::toGlPixels(photo);
    bool ok = input.create(pixels.data(), photo.width, photo.height, photo.width, photo.height, why);
    for (int k = 0; ok && k < kModes; ++k) {
        ok = hosts[k].load(PINPRINT_PLUGIN_PATH) && hosts[k].createInstance(photo.width, photo.height) &&
             hosts[k].setParam("Person", modes[k]);
        if (!ok) why = hosts[k].error();
        ok = ok && targets[k].create(photo.width, photo.height, why);
    }
    std::vector<double> ms[kModes];
    using Clock = std::chrono::steady_clock;
    // A second of warm-up lets the worker load its network and deliver results.
    const int warmUp = 30;
    for (int i = 0; ok && i < warmUp + frames; ++i) {
        for (int k = 0; ok && k < kModes; ++k) {
            targets[k].clear();
            glFinish();
            const auto t0 = Clock::now();
            ok = hosts[k].drawFrame(input, targets[k]);
            glFinish();  // the frame's GPU work belongs to its cost
            if (!ok) why = hosts[k].error();
            if (i >= warmUp) ms[k].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    for (int k = 0; k < kModes; ++k) {
        hosts[k].destroyInstance();
        hosts[k].unload();
        targets[k].release();
    }
    input.release();
    gl.destroy();
    if (!ok) {
        std::fprintf(stderr, "render failed: %s\n", why.c_str());
        return 1;
    }
    const double whole = bench::median(ms[0]), person = bench::median(ms[1]), alpha = bench::median(ms[2]);
    std::printf("%s %dx%d, %d frames each at 30 fps, median ms per frame call (incl. glFinish):\n",
                photoPath.c_str(), photo.width, photo.height, frames);
    std::printf("  Whole Frame  %8.3f ms\n  AI Person    %8.3f ms\n  Input Alpha  %8.3f ms\n", whole, person, alpha);
    std::printf("  ratio AI Person / Whole Frame  %.2f, Input Alpha / Whole Frame  %.2f\n",
                whole > 0 ? person / whole : 0.0, whole > 0 ? alpha / whole : 0.0);
    return 0;
}
