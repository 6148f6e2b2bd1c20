// Raw GL helpers for tests: input textures, a host framebuffer to draw into,
// and read-back. Written against plain GL so fixtures do not depend on the
// records under test.
#pragma once

#include <cstdint>
#include <vector>

#include "plugin/ffgl_abi.h"

namespace testenv {

struct Rgba {
    uint8_t r, g, b, a;
};

// A premultiplied RGBA8 texture of hardware size hw x hh holding a w x h
// picture in its lower left corner; `pixels` rows bottom-up.
struct InputTexture {
    uint32_t id = 0;
    ffgl::TextureRecord record{};
    InputTexture(int w, int h, const std::vector<Rgba>& pixels, int hw = 0, int hh = 0);
    ~InputTexture();
};

// A host framebuffer with an RGBA8 colour texture.
struct HostTarget {
    uint32_t fbo = 0;
    uint32_t texture = 0;
    int width = 0;
    int height = 0;
    HostTarget(int w, int h);
    ~HostTarget();
    std::vector<Rgba> read() const;  // rows bottom-up
};

// A frame record pointing at one input.
struct FrameRecordFor {
    ffgl::TextureRecord* inputs[1];
    ffgl::FrameRecord record;
    FrameRecordFor(InputTexture& input, const HostTarget& target)
        : inputs{&input.record}, record{1, inputs, target.fbo} {}
};

std::vector<Rgba> solid(int w, int h, Rgba c);

// The red channel of a framebuffer's w x h colour attachment, rows bottom-up
// (a person mask).
std::vector<uint8_t> readRed(uint32_t fbo, int w, int h);
// All four channels of the same, rows bottom-up.
std::vector<Rgba> readRgba(uint32_t fbo, int w, int h);

// RGBA8 bytes (as fxhost::toGlPixels gives them) as texels.
std::vector<Rgba> asRgba(const std::vector<uint8_t>& bytes);

}  // namespace testenv
