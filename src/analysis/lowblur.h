// A small, heavily blurred copy of the frame: red = luma of the source, green =
// person mask, blue = source alpha, each blurred alike by a separable 9-tap
// Gaussian, in two half-float targets that take turns. GPU only, rendering
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "fx/effect.h"
#include "fx/gl_resources.h"

namespace fx {

class LowBlur {
public:
    static constexpr int32_t kMinSide = 16;  // smallest reduced size, texels per axis

    // Reduced size for a frame: each side divided by `factor` (0 or less counts
    // as 1), truncated, at least kMinSide.
    static void reducedSize(int32_t width, int32_t height, int32_t factor, int32_t& w, int32_t& h);

    // The two passes' fragment sources, as init links them.
    static std::string downPassSource();
    static std::string blurPassSource();

    bool init();
    // Reduces context.inputTexture (with maskTexture and alpha), then blurs
    // `iterations` times; `radius` is the kernel's reach in reduced texels. Leaves
    // context.targetFramebuffer bound with a full-frame viewport and returns the
    // name of the texture holding the result.
    uint32_t run(const FrameContext& context, int32_t factor, float radius, int32_t iterations);
    void release();

    Program downProgram;
    Program blurProgram;
    uint32_t vertexArray = 0;
    RenderTarget targetA;  // reduced image, and the result after every iteration
    RenderTarget targetB;  // horizontally blurred intermediate
};

}  // namespace fx
