#include "subject/frame_sizes.h"

#include <algorithm>

namespace fx {

float FrameSizes::note(int32_t width, int32_t height) {
    ++frame;
    Seen* entry = nullptr;
    for (Seen& s : seen)
        if (s.width == width && s.height == height) entry = &s;
    if (!entry) {  // a free entry, else the size drawn longest ago
        entry = &seen[0];
        for (Seen& s : seen) {
            if (s.width == 0) {
                entry = &s;
                break;
            }
            if (s.lastFrame < entry->lastFrame) entry = &s;
        }
        *entry = {width, height, 0};
    }
    entry->lastFrame = frame;

    const Seen* largest = entry;
    const auto area = [](const Seen& s) { return int64_t{s.width} * int64_t{s.height}; };
    for (const Seen& s : seen) {
        if (s.width == 0 || frame - s.lastFrame >= kRecentFrames) continue;
        if (area(s) > area(*largest) || (area(s) == area(*largest) && s.width > largest->width)) largest = &s;
    }
    return static_cast<float>(largest->width) / static_cast<float>(std::max(largest->height, 1));
}

void FrameSizes::clear() {
    seen = {};
    frame = 0;
}

}  // namespace fx
