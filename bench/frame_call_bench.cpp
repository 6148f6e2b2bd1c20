// How long the host's rendering thread waits inside the plugin's frame call:
// one instance per "Person" mode at one size, frames paced at 30 fps, and
// only the call itself timed (the host's glFinish comes after, untimed, as
// its swap would: the GPU work the call queued is not the call's wait).
// Medians per mode. Under LD_PRELOAD of libpinprint_gl_call_times.so the
// GL calls inside the frame calls are timed one by one (gl_call_times.cpp).
//
//   pinprint_bench_frame_call [PHOTO] [FRAMES] [WxH]   (defaults: anne_helene.jpg, 150, 1920x1080)
#include <GL/glew.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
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
    int width = 1920, height = 1080;
    if (argc > 3 && std::sscanf(argv[3], "%dx%d", &width, &height) != 2) {
        std::fprintf(stderr, "size must be WxH\n");
        return 2;
    }
    // The timing library's window, when it is loaded.
    const auto window = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "pinprint_gl_call_times_window"));
    if (window) window(0);
    const char* modes[] = {"AI Person", "Input Alpha", "Whole Frame"};
    std::vector<double> ms[3];
    fxhost::InputTexture input;
    const std::vector<uint8_t> pixels = fxhost::toGlPixels(photo);
    bool ok = input.create(pixels.data(), photo.width, photo.height, photo.width, photo.height, why);
    using Clock = std::chrono::steady_clock;
    for (int k = 0; ok && k < 3; ++k) {
        fxhost::PluginHost host;
        fxhost::OutputTarget target;
        ok = host.load(PINPRINT_PLUGIN_PATH) && host.createInstance(width, height) && host.setParam("Person", modes[k]);
        if (!ok) why = host.error();
        ok = ok && target.create(width, height, why);
        const int warmUp = 30;  // a second: the worker loads its network and delivers results
        for (int i = 0; ok && i < warmUp + frames; ++i) {
            target.clear();
            if (window) window(i >= warmUp);
            const auto t0 = Clock::now();
            ok = host.drawFrame(input, target);
            const double spent = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (window) window(0);
            if (!ok) why = host.error();
            glFinish();
            if (i >= warmUp) ms[k].push_back(spent);
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
        host.destroyInstance();
        host.unload();
        target.release();
    }
    input.release();
    const std::string renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    gl.destroy();
    if (!ok) {
        std::fprintf(stderr, "render failed: %s\n", why.c_str());
        return 1;
    }
    std::printf("%s at %dx%d on %s, %d frames per mode at 30 fps, median ms inside the frame call:\n",
                photoPath.c_str(), width, height, renderer.c_str(), frames);
    for (int k = 0; k < 3; ++k) std::printf("  %-12s %8.3f ms\n", modes[k], bench::median(ms[k]));
    return 0;
}
