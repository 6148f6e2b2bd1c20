// Thin records over OpenGL 4.1 core objects. Plain values owned by the
// component that uses them: created and released explicitly on the rendering
// thread with the host's context current. Release is idempotent and leaves a
// freshly constructed record; destructors make no GL call.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fx {

struct FrameContext;

struct Texture {
    uint32_t id = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t internalFormat = 0;

    // (Re)creates a one-level 2D texture. Sizes below 1 become 1. `pixels` is
    // null or width x height tightly packed texels of the format's type.
    bool create(int32_t w, int32_t h, uint32_t format, bool linear, bool repeat, const void* pixels);
    void release();
};

struct RenderTarget {
    uint32_t fbo = 0;
    Texture color;

    // (Re)creates framebuffer and colour texture, cleared to transparent black.
    bool create(int32_t w, int32_t h, uint32_t format, bool linear, bool repeat);
    // Keeps the target when size and format already match (no GL call).
    bool ensure(int32_t w, int32_t h, uint32_t format, bool linear, bool repeat);
    // Binds the target, or `fallback` when the target has no framebuffer.
    void bind(uint32_t fallback) const;
    void release();
};

struct Program {
    uint32_t id = 0;
    std::vector<std::pair<std::string, int32_t>> uniformCache;

    bool link(const char* vertexSource, const char* fragmentSource, const char* name);
    // Location of a uniform, -1 when absent or nothing is linked. Looked up in
    // GL once per name and link; afterwards from the cache.
    int32_t uniform(const char* name);
    // Makes the program current and uploads the standard effect uniforms.
    void applyFrame(const FrameContext& context, int32_t paramCount);
    void release();
};

// Compiles one shader; 0 after a logged failure. `name` only labels the log.
uint32_t compileShader(uint32_t type, const char* source, const char* name);

bool ensureVertexArray(uint32_t& vertexArray);
void releaseVertexArray(uint32_t& vertexArray);
void drawFullscreenTriangle(uint32_t vertexArray);
void clearGlErrors();
// Returns the state the plugin touches to GL defaults (not the framebuffer
// binding or the viewport), pixel-store values included.
void resetGlState();

// Pixel transfers set every pixel-store value they depend on right before
// they run, whatever the host left behind: a stale row length or skip turns a
// client pointer into a read past its buffer, and a bound unpack buffer turns
// it into an offset. Rows tightly packed, byte alignment (odd-width
// single-channel images), no skips, no byte swapping.
// Uploads from client memory: no unpack buffer bound.
void beginUpload();
// Unpack alignment back to the default 4.
void endUpload();
// Read-backs into `packBuffer` (bound to GL_PIXEL_PACK_BUFFER) at an offset.
void beginReadback(uint32_t packBuffer);
// Pack alignment back to 4, no pack buffer bound.
void endReadback();

// The system's only vertex shader: one triangle that covers the viewport,
// vUV running 0..1 with (0, 0) at the lower left.
extern const char* const kFullscreenVS;

// Number of GL objects of each kind that our records currently own; lets
// tests prove that a teardown released everything it created.
enum class GlKind { Texture, Framebuffer, Program, VertexArray, Count };
int liveGlObjects(GlKind kind);

}  // namespace fx
