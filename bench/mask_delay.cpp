// How far the printed performer lags behind the picture, as a VJ sees it.
// A photograph of a person pans across a grey frame a few pixels per frame;
// the plugin renders it in "AI Person" at a real-time frame rate through its
// entry point (fxhost's host, the built library). Each output frame's printed
// pixels are compared with the print of the same photograph held still, moved
// to where the picture was `d` frames earlier; the delay is the `d` whose
// prints match best (mean intersection over union), refined between frames by
// a parabola through the scores. The reference print is the settled output of
// the still picture: the network's mask of that frame as the look prints it.
//
//   pinprint_mask_delay [--fps F] [--frames N] [--speed PX] [--rounds R] [--photo FILE] [--plugin LIB]
//   (defaults: 30 fps, 80 frames, 2 px per frame, 3 rounds, anne_helene.jpg, the built plugin)
// Prints each round's delay in frames and milliseconds and their median.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "headless_gl.h"
#include "image_io.h"
#include "plugin_host.h"

namespace {

constexpr int kWidth = 320, kHeight = 180;  // the host's frame
constexpr int kStart = 16;                  // left edge of the picture at frame 0, pixels
constexpr int kMaxDelay = 24;               // frames searched
constexpr int kSettleFrames = 45;           // still frames before the pan: the analysis settles
constexpr int kInkThreshold = 40;           // a channel this far from the paper: printed
constexpr uint8_t kGrey = 110;              // the frame around the picture

struct Options {
    double fps = 30.0;
    int frames = 80;
    int speed = 2;
    int rounds = 3;
    std::string photo = std::string(PINPRINT_MEDIA_DIR) + "/anne_helene.jpg";
    std::string plugin = PINPRINT_PLUGIN_PATH;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--fps")
            o.fps = std::atof(v.c_str());
        else if (a == "--frames")
            o.frames = std::atoi(v.c_str());
        else if (a == "--speed")
            o.speed = std::atoi(v.c_str());
        else if (a == "--rounds")
            o.rounds = std::atoi(v.c_str());
        else if (a == "--photo")
            o.photo = v;
        else if (a == "--plugin")
            o.plugin = v;
        else
            return false;
    }
    return argc % 2 == 1 && o.fps > 0 && o.frames > kMaxDelay + 4 && o.speed > 0 && o.rounds > 0;
}

// The photograph scaled to the frame's height (nearest neighbour).
fxhost::Image scaledToHeight(const fxhost::Image& photo, int height) {
    fxhost::Image out;
    out.height = height;
    out.width = std::max(1, photo.width * height / photo.height);
    out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            for (int c = 0; c < 4; ++c)
                out.rgba[(static_cast<size_t>(y) * out.width + x) * 4 + c] =
                    photo.rgba[(static_cast<size_t>(y * photo.height / height) * photo.width +
                                static_cast<size_t>(x * photo.width / out.width)) *
                                   4 +
                               static_cast<size_t>(c)];
    return out;
}

// The frame with the picture's left edge at `left`, as GL pixels (rows bottom-up).
std::vector<uint8_t> frameAt(const fxhost::Image& picture, int left) {
    fxhost::Image frame;
    frame.width = kWidth;
    frame.height = kHeight;
    frame.rgba.assign(static_cast<size_t>(kWidth) * kHeight * 4, kGrey);
    for (size_t i = 3; i < frame.rgba.size(); i += 4) frame.rgba[i] = 255;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < picture.width; ++x) {
            const int fx = left + x;
            if (fx < 0 || fx >= kWidth) continue;
            for (int c = 0; c < 4; ++c)
                frame.rgba[(static_cast<size_t>(y) * kWidth + fx) * 4 + c] =
                    picture.rgba[(static_cast<size_t>(y) * picture.width + x) * 4 + c];
        }
    return fxhost::toGlPixels(frame);
}

using Mask = std::vector<uint8_t>;  // kWidth x kHeight, 1 where ink was printed

Mask printed(const std::vector<uint8_t>& out, const uint8_t paper[4]) {
    Mask m(static_cast<size_t>(kWidth) * kHeight);
    for (size_t i = 0; i < m.size(); ++i) {
        int far = 0;
        for (int c = 0; c < 3; ++c) far = std::max(far, std::abs(out[i * 4 + c] - paper[c]));
        m[i] = far > kInkThreshold;
    }
    return m;
}

// Intersection over union of `a` with `b` moved right by `shift` pixels.
double iou(const Mask& a, const Mask& b, int shift) {
    long both = 0, either = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const int bx = x - shift;
            const bool inB = bx >= 0 && bx < kWidth && b[static_cast<size_t>(y) * kWidth + bx];
            const bool inA = a[static_cast<size_t>(y) * kWidth + x];
            both += inA && inB;
            either += inA || inB;
        }
    return either ? static_cast<double>(both) / static_cast<double>(either) : 0.0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: pinprint_mask_delay [--fps F] [--frames N > %d] [--speed PX] [--rounds R] "
                     "[--photo FILE] [--plugin LIB]\n",
                     kMaxDelay + 4);
        return 2;
    }
    fxhost::Image photo;
    std::string why;
    if (!fxhost::loadImage(o.photo, photo, why)) {
        std::fprintf(stderr, "cannot read %s: %s\n", o.photo.c_str(), why.c_str());
        return 1;
    }
    const fxhost::Image picture = scaledToHeight(photo, kHeight);
    if (kStart + picture.width + o.speed * o.frames > kWidth + picture.width / 2)
        std::fprintf(stderr, "note: the picture leaves the frame by half during the pan\n");
    fxhost::HeadlessGl gl;
    if (!gl.create()) {
        std::fprintf(stderr, "no GL context: %s\n", gl.error().c_str());
        return 1;
    }
    std::printf("GL %s; %.0f fps, %d px per frame, %d frames\n", gl.describe().c_str(), o.fps, o.speed, o.frames);

    std::vector<double> delays;
    for (int round = 1; round <= o.rounds; ++round) {
        fxhost::PluginHost host;
        fxhost::InputTexture input;
        fxhost::OutputTarget target;
        std::vector<uint8_t> pixels = frameAt(picture, kStart);
        bool ok = host.load(o.plugin) && host.createInstance(kWidth, kHeight) && host.setParam("Person", "AI Person") &&
                  host.setParam("Scanlines", "0") && host.setParam("Dot Spacing", "0");
        if (!ok) why = host.error();
        ok = ok && input.create(pixels.data(), kWidth, kHeight, kWidth, kHeight, why) &&
             target.create(kWidth, kHeight, why);
        if (!ok) {
            std::fprintf(stderr, "set-up failed: %s\n", why.c_str());
            return 1;
        }
        const auto period = std::chrono::duration<double>(1.0 / o.fps);
        auto next = std::chrono::steady_clock::now();
        double hostTime = 0.0;
        std::vector<uint8_t> out;
        const auto draw = [&] {
            host.setHostTime(hostTime);
            hostTime += 1.0 / o.fps;
            target.clear();
            if (!host.drawFrame(input, target)) return false;
            target.read(out);  // the host shows the frame: it waits for it
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
            std::this_thread::sleep_until(next);
            return true;
        };
        for (int i = 0; i < kSettleFrames; ++i)
            if (!draw()) return std::fprintf(stderr, "%s\n", host.error().c_str()), 1;
        const uint8_t paper[4] = {out[0], out[1], out[2], out[3]};  // a corner: bare paper
        const Mask still = printed(out, paper);

        std::vector<Mask> pan;
        for (int t = 1; t <= o.frames; ++t) {
            pixels = frameAt(picture, kStart + t * o.speed);
            input.update(pixels.data());
            if (!draw()) return std::fprintf(stderr, "%s\n", host.error().c_str()), 1;
            pan.push_back(printed(out, paper));
        }
        input.release();
        target.release();
        host.unload();

        // Frames whose picture is at least kMaxDelay frames into the pan.
        std::vector<double> score(kMaxDelay + 1, 0.0);
        for (int d = 0; d <= kMaxDelay; ++d) {
            int n = 0;
            for (int t = kMaxDelay + 1; t <= o.frames; ++t, ++n)
                score[static_cast<size_t>(d)] += iou(pan[static_cast<size_t>(t - 1)], still, (t - d) * o.speed);
            score[static_cast<size_t>(d)] /= std::max(1, n);
        }
        const int best = static_cast<int>(std::max_element(score.begin(), score.end()) - score.begin());
        double refined = best;
        if (best > 0 && best < kMaxDelay) {
            const double a = score[static_cast<size_t>(best - 1)], b = score[static_cast<size_t>(best)],
                         c = score[static_cast<size_t>(best + 1)];
            const double denom = a - 2 * b + c;
            if (denom < 0) refined = best + 0.5 * (a - c) / denom;
        }
        delays.push_back(refined);
        std::printf(
            "round %d: best match %d frames back (IoU %.3f; 0 frames back: %.3f), refined %.2f frames = %.0f ms\n",
            round, best, score[static_cast<size_t>(best)], score[0], refined, refined * 1000.0 / o.fps);
    }
    const double m = median(delays);
    std::printf("mask delay: median %.2f frames = %.0f ms at %.0f fps (%d rounds)\n", m, m * 1000.0 / o.fps, o.fps,
                o.rounds);
    return 0;
}
