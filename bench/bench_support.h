// What the frame benchmarks share: their command line (a photograph and a
// frame count), the photograph, a headless context, and the median.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "headless_gl.h"
#include "image_io.h"

namespace bench {

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// [PHOTO] [FRAMES] (defaults: anne_helene.jpg from the media folder, 150):
// loads the photograph and makes the context current. False after a message.
inline bool start(int argc, char** argv, std::string& photoPath, int& frames, fxhost::Image& photo,
                  fxhost::HeadlessGl& gl) {
    photoPath = argc > 1 ? argv[1] : std::string(PINPRINT_MEDIA_DIR) + "/anne_helene.jpg";
    frames = argc > 2 ? std::max(1, std::atoi(argv[2])) : 150;
    std::string why;
    if (!fxhost::loadImage(photoPath, photo, why)) {
        std::fprintf(stderr, "cannot read %s: %s\n", photoPath.c_str(), why.c_str());
        return false;
    }
    if (!gl.create()) {
        std::fprintf(stderr, "no GL context: %s\n", gl.error().c_str());
        return false;
    }
    return true;
}

}  // namespace bench
