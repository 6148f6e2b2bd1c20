// Cost of drawing one instance at several sizes, as a host that shows a
// preview and an output of the same clip does: the median time of the frame
// call (code 17, GPU work included through glFinish) at each size, once at a
// steady size and once in turn with the others, code 23 before each frame,
// through the plugin's entry point in "AI Person" at a 30 fps pace. Pairs:
// 1920 x 1080 with 640 x 480 (both analysed wide), 1920 x 1080 with
// 1080 x 1080 (on both sides of the wide-analysis line), and all three in
// turn. The person mask follows the output size; the plugin keeps a mask per
// size and analyses at the largest size's shape instead of making targets
// again on every switch, and the ratio says what drawing in turn costs still.
//
//   pinprint_bench_size_switch [PHOTO] [FRAMES] [PLUGIN]
//   (defaults: anne_helene.jpg, 150 per size, the plugin built with it)
#include <GL/glew.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "headless_gl.h"
#include "image_io.h"
#include "plugin_host.h"

namespace {

struct Size {
    int width, height;
};
constexpr Size kSizes[] = {{1920, 1080}, {1080, 1080}, {640, 480}};
constexpr size_t kSizeCount = std::size(kSizes);
const std::vector<int> kTurns[] = {{0, 2}, {0, 1}, {0, 1, 2}};
constexpr int kWarmUp = 30;  // a second: the worker loads its network and delivers results
constexpr auto kFramePause = std::chrono::milliseconds(33);

// Frames of `sizes` in turn (one size: steady), `frames` per size after the
// warm-up; ms[s] receives the frame-call times of size s.
bool run(const char* plugin, const std::vector<int>& sizes, int frames, const fxhost::InputTexture& input,
         fxhost::OutputTarget* targets, std::vector<double>* ms, std::string& why) {
    fxhost::PluginHost host;
    const Size first = kSizes[sizes[0]];
    bool ok =
        host.load(plugin) && host.createInstance(first.width, first.height) && host.setParam("Person", "AI Person");
    using Clock = std::chrono::steady_clock;
    const int total = (kWarmUp + frames) * static_cast<int>(sizes.size());
    for (int i = 0; ok && i < total; ++i) {
        const int s = sizes[static_cast<size_t>(i) % sizes.size()];
        if (sizes.size() > 1) ok = host.resize(kSizes[s].width, kSizes[s].height);
        targets[s].clear();
        glFinish();
        const auto t0 = Clock::now();
        ok = ok && host.drawFrame(input, targets[s]);
        glFinish();  // the frame's GPU work belongs to its cost
        if (i >= kWarmUp * static_cast<int>(sizes.size()))
            ms[s].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(kFramePause);
    }
    if (!ok) why = host.error();
    host.destroyInstance();
    host.unload();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string photoPath, why;
    int frames = 0;
    fxhost::Image photo;
    fxhost::HeadlessGl gl;
    if (!bench::start(argc, argv, photoPath, frames, photo, gl)) return 1;
    const char* plugin = argc > 3 ? argv[3] : PINPRINT_PLUGIN_PATH;
    fxhost::InputTexture input;
    fxhost::OutputTarget targets[kSizeCount];
    const std::vector<uint8_t> pixels = fxhost::toGlPixels(photo);
    bool ok = input.create(pixels.data(), photo.width, photo.height, photo.width, photo.height, why);
    for (size_t s = 0; ok && s < kSizeCount; ++s) ok = targets[s].create(kSizes[s].width, kSizes[s].height, why);
    std::vector<double> steady[kSizeCount];
    std::vector<double> inTurn[std::size(kTurns)][kSizeCount];
    for (int s = 0; ok && s < static_cast<int>(kSizeCount); ++s)
        ok = run(plugin, {s}, frames, input, targets, steady, why);
    for (size_t t = 0; ok && t < std::size(kTurns); ++t)
        ok = run(plugin, kTurns[t], frames, input, targets, inTurn[t], why);
    for (auto& t : targets) t.release();
    input.release();
    gl.destroy();
    if (!ok) {
        std::fprintf(stderr, "render failed: %s\n", why.c_str());
        return 1;
    }
    std::printf("%s, %s, \"AI Person\", %d frames per size at 30 fps, median ms per frame call (incl. glFinish):\n",
                plugin, photoPath.c_str(), frames);
    for (size_t t = 0; t < std::size(kTurns); ++t) {
        double pairSteady = 0.0, pairInTurn = 0.0;
        for (const int s : kTurns[t]) {
            const double a = bench::median(steady[s]), b = bench::median(inTurn[t][s]);
            std::printf("  %4d x %4d  steady %8.3f ms  in turn %8.3f ms  ratio %.2f\n", kSizes[s].width,
                        kSizes[s].height, a, b, a > 0 ? b / a : 0.0);
            pairSteady += a;
            pairInTurn += b;
        }
        std::printf("  a frame of each size: steady %.3f ms, in turn %.3f ms, ratio %.2f\n", pairSteady, pairInTurn,
                    pairSteady > 0 ? pairInTurn / pairSteady : 0.0);
    }
    return 0;
}
