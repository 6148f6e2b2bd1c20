/*
 * Keeps a small table of drawn sizes: each call finds or claims the entry for its size, stamps it,
 * then picks the largest recent one.
 */
#include "subject/frame_sizes.h"

#include <algorithm>

namespace fx {

float FrameSizes::note(int32_t width, int32_t height) {
    ++frame;
    const auto area = [](const Seen& s) { return int64_t{s.width} * int64_t{s.height}; };
    // A size last drawn at frame 10 still counts at frame 129 and is forgotten at 130.
    const auto recent = [&](const Seen& s) { return s.width != 0 && frame - s.lastFrame < kRecentFrames; };
    Seen* entry = nullptr;
    for (Seen& s : seen)
        if (s.width == width && s.height == height) entry = &s;
    if (!entry) {  // a free or forgotten entry, else the smallest size: the largest is never pushed out
        entry = &seen[0];
        for (Seen& s : seen) {
            if (!recent(s)) {
                entry = &s;
                break;
            }
            if (area(s) < area(*entry)) entry = &s;
        }
        *entry = {width, height, 0};
    }
    entry->lastFrame = frame;

    const Seen* largest = entry;
    for (const Seen& s : seen) {
        if (!recent(s)) continue;
        // The width tie-break makes the choice independent of slot order: 1920 x 1080 beats 1080 x
        // 1920 wherever they sit.
        if (area(s) > area(*largest) || (area(s) == area(*largest) && s.width > largest->width)) largest = &s;
    }
    return static_cast<float>(largest->width) / static_cast<float>(std::max(largest->height, 1));
}

void FrameSizes::clear() {
    seen = {};
    frame = 0;
}

}  // namespace fx
