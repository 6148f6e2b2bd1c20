// The two GL objects a host hands to an effect every frame: the input texture
// and the framebuffer to draw into. Plain records with explicit create and
// release (idempotent); they make no GL call in their destructors, so release
// them while the context is still current.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fxhost {

// An RGBA8 texture holding a picture in its lower-left corner. The texture can
// be larger than the picture (`hardwareWidth/Height`), as hosts do with
// power-of-two or pooled textures; the unused border is filled with opaque
// magenta so that sampling past the picture shows in the output.
struct InputTexture {
    uint32_t name = 0;
    int width = 0, height = 0;                  // picture
    int hardwareWidth = 0, hardwareHeight = 0;  // texture

    // `pixels`: width*height*4 bytes, premultiplied, row 0 at the bottom.
    bool create(const uint8_t* pixels, int pictureWidth, int pictureHeight, int textureWidth,
                int textureHeight, std::string& error);
    // Replaces the picture (same size as at create).
    void update(const uint8_t* pixels);
    void release();
};

// A framebuffer with one RGBA8 colour texture.
struct OutputTarget {
    uint32_t framebuffer = 0;
    uint32_t texture = 0;
    int width = 0, height = 0;

    bool create(int w, int h, std::string& error);
    void clear();
    // Reads the whole target into `out` (width*height*4 bytes, row 0 at the bottom).
    void read(std::vector<uint8_t>& out);
    // Waits until the driver has drawn everything queued so far (glFinish).
    void finish() const;
    void release();
};

// A frame-sized texture holding a picture of another shape, placed as
// picture_fit.h says (contain or cover), as a host's layer holds a clip: the
// plugin gets it as its input. The bars are opaque black, so that a plugin
// that looks at the input's alpha sees an opaque frame, as with the picture
// itself.
struct FittedInput {
    InputTexture layer;
    uint32_t drawFramebuffer = 0, readFramebuffer = 0;

    bool create(int frameWidth, int frameHeight, std::string& error);
    // Clears the layer and draws `picture` into x0..x1, y0..y1 (layer pixels,
    // row 0 at the bottom; may reach past the edges), filtered linearly.
    void draw(const InputTexture& picture, int x0, int y0, int x1, int y1);
    void release();
};

// GL_RENDERER of the current context.
std::string glRendererName();
// True for Mesa's renderers that draw on the CPU (llvmpipe, softpipe,
// lavapipe, also under zink, and swrast): their drawing is CPU time that a
// host's timing counts wherever the driver does it.
bool isSoftwareRenderer(const std::string& renderer);

// Reads level 0 of any colour texture through a temporary framebuffer, rows
// bottom-up, tightly packed: w*h texels of `format`/`type` into `out`.
void readTexture(uint32_t texture, int w, int h, uint32_t format, uint32_t type, void* out);

}  // namespace fxhost
