// The sizes a host draws one instance at, and the shape the analysis is made
// at. Hosts draw one clip at several sizes in turn (a preview and an output, a
// clip and its composition, a square output beside a 16:9 one), and one
// analyser serves them with one result at a time. Made at one shape, that
// result is the same whichever size's frame the submission happened to land
// on, so every size prints one picture however the frames' timing drifts.
// The shape is that of the largest size (by area, then by width) drawn in the
// last kRecentFrames frames; a host that draws one size gets its own.
// Plain data, no GL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace fx {

class FrameSizes {
public:
    static constexpr size_t kKept = 4;              // sizes remembered; a new one pushes out the smallest
    static constexpr uint64_t kRecentFrames = 120;  // 2 s at 60 fps

    // Counts one frame of width x height; returns the frame aspect (width /
    // height) of the size that sets the analysis shape.
    float note(int32_t width, int32_t height);
    void clear();

private:
    struct Seen {
        int32_t width = 0;  // 0: free
        int32_t height = 0;
        uint64_t lastFrame = 0;
    };
    std::array<Seen, kKept> seen{};
    uint64_t frame = 0;
};

}  // namespace fx
