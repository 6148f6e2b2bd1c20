// Cost of drawing one instance at two sizes, as a host that shows a preview
// and an output of the same clip does: the median time of the frame call
// (code 17, GPU work included through glFinish) at 1920 x 1080 and at
// 640 x 480, once at a steady size and once alternating every frame with
// code 23 before each one, through the plugin's entry point in "AI Person" at
// a 30 fps pace. The person mask follows the output size; the plugin keeps
// the target of the other size for such a host instead of making it again on
// every switch, and the ratio says what alternating costs still.
//
//   pinprint_bench_size_switch [PHOTO] [FRAMES]   (defaults: anne_helene.jpg, 150 per size)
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

namespace {

struct Size {
    int width, height;
};
constexpr Size kSizes[2] = {{1920, 1080}, {640, 480}};
constexpr int kWarmUp = 30;  // a second: the worker loads its network and delivers results
constexpr auto kFramePause = std::chrono::milliseconds(33);

// Frames of `sizes` in turn (one size: steady), `frames` per size after the
// warm-up; ms[s] receives the frame-call times of size s.
bool run(const std::vector<int>& sizes, int frames, const fxhost::InputTexture& input, fxhost::OutputTarget* targets,
         std::vector<double>* ms, std::string& why) {
    fxhost::PluginHost host;
    const Size first = kSizes[sizes[0]];
    bool ok = host.load(PINPRINT_PLUGIN_PATH) && host.createInstance(first.width, first.height) &&
              host.setParam("Person", "AI Person");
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
    fxhost::InputTexture input;
    fxhost::OutputTarget targets[2];
    const std::vector<uint8_t> pixels = fxhost::toGlPixels(photo);
    bool ok = input.create(pixels.data(), photo.width, photo.height, photo.width, photo.height, why);
    for (int s = 0; ok && s < 2; ++s) ok = targets[s].create(kSizes[s].width, kSizes[s].height, why);
    std::vector<double> steady[2], alternating[2];
    for (int s = 0; ok && s < 2; ++s) ok = run({s}, frames, input, targets, steady, why);
    ok = ok && run({0, 1}, frames, input, targets, alternating, why);
    for (auto& t : targets) t.release();
    input.release();
    gl.destroy();
    if (!ok) {
        std::fprintf(stderr, "render failed: %s\n", why.c_str());
        return 1;
    }
    std::printf("%s, \"AI Person\", %d frames per size at 30 fps, median ms per frame call (incl. glFinish):\n",
                photoPath.c_str(), frames);
    for (int s = 0; s < 2; ++s) {
        const double a = bench::median(steady[s]), b = bench::median(alternating[s]);
        std::printf("  %4d x %4d  steady %8.3f ms  alternating %8.3f ms  ratio %.2f\n", kSizes[s].width,
                    kSizes[s].height, a, b, a > 0 ? b / a : 0.0);
    }
    const double pairSteady = bench::median(steady[0]) + bench::median(steady[1]);
    const double pairAlternating = bench::median(alternating[0]) + bench::median(alternating[1]);
    std::printf("  a frame of each size: steady %.3f ms, alternating %.3f ms, ratio %.2f\n", pairSteady,
                pairAlternating, pairSteady > 0 ? pairAlternating / pairSteady : 0.0);
    return 0;
}
