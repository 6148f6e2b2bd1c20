// The shape one analyser analyses at while a host draws its instance at
// several sizes: that of the largest size (by area, then the wider) drawn in
// the last 120 frames, whichever size the frame itself has.
#include "subject/frame_sizes.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct Size {
    int32_t width, height;
};

TEST(FrameSizes, TheLargestSizeDrawnLatelySetsTheShape) {
    const struct {
        const char* name;
        std::vector<Size> turn;  // drawn in turn, `frames` frames in all
        int frames;
        float aspect;  // width / height of the size that sets the shape on the last frame
    } cases[] = {
        {"one size", {{1080, 1080}}, 10, 1.f},
        {"16:9 and square", {{1920, 1080}, {1080, 1080}}, 10, 1920.f / 1080.f},
        {"square first", {{1080, 1080}, {1920, 1080}}, 10, 1920.f / 1080.f},
        {"a larger square", {{640, 360}, {640, 640}}, 11, 1.f},
        {"three sizes", {{1920, 1080}, {1080, 1080}, {640, 480}}, 30, 1920.f / 1080.f},
        {"the same area: the wider", {{1440, 1440}, {1920, 1080}}, 10, 1920.f / 1080.f},
        {"portrait and landscape of one area", {{1080, 1920}, {1920, 1080}}, 10, 1920.f / 1080.f},
        {"five sizes in turn: the largest is kept",
         {{1920, 1080}, {100, 100}, {200, 200}, {300, 300}, {400, 400}},
         50,
         1920.f / 1080.f},
    };
    for (const auto& c : cases) {
        fx::FrameSizes sizes;
        float aspect = 0.f;
        for (int i = 0; i < c.frames; ++i) {
            const Size s = c.turn[static_cast<size_t>(i) % c.turn.size()];
            aspect = sizes.note(s.width, s.height);
        }
        EXPECT_FLOAT_EQ(aspect, c.aspect) << c.name;
    }
}

// A size the host no longer draws keeps setting the shape for 119 frames
// more, not for the 120th: a preview closed gives the output its own shape
// back within two seconds at 60 fps.
TEST(FrameSizes, ASizeNoLongerDrawnStopsCountingAfter120Frames) {
    fx::FrameSizes sizes;
    sizes.note(1920, 1080);
    for (int i = 1; i < 120; ++i) ASSERT_FLOAT_EQ(sizes.note(1080, 1080), 1920.f / 1080.f) << "frame " << i;
    EXPECT_FLOAT_EQ(sizes.note(1080, 1080), 1.f) << "frame 120";
    EXPECT_FLOAT_EQ(sizes.note(1920, 1080), 1920.f / 1080.f) << "drawn again";
    sizes.clear();
    EXPECT_FLOAT_EQ(sizes.note(1080, 1080), 1.f) << "after clear";
}

}  // namespace
