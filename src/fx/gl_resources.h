// Thin records over OpenGL 4.1 core objects. Plain values owned by the
// component that uses them: created and released explicitly on the rendering
// thread with the host's context current. Release is idempotent and leaves a
// freshly constructed record; destructors make no GL call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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
    // Locations of the uniforms named to `link`, in that order (-1 = absent),
    // so that per-frame code indexes an array instead of searching by name.
    std::vector<int32_t> locations;

    // `uniforms`: the names the caller sets every frame, looked up right
    // after a successful link into `locations` (empty after a failed one).
    bool link(const char* vertexSource, const char* fragmentSource, const char* name,
              std::span<const char* const> uniforms = {});
    // Location of the `index`th name given to `link`; -1 when absent.
    int32_t location(size_t index) const { return index < locations.size() ? locations[index] : -1; }
    // Location of a uniform, -1 when absent or nothing is linked. Looked up in
    // GL once per name and link; afterwards from the cache.
    int32_t uniform(const char* name);
    // Makes the program current and uploads the standard effect uniforms.
    void applyFrame(const FrameContext& context, int32_t paramCount);
    void release();
};

// Plain GL setters for the program in use. A location of -1 (the program has
// no such active uniform) is skipped.
void setUniform(int32_t location, int32_t value);  // ints and samplers (texture unit)
void setUniform(int32_t location, float x);
void setUniform(int32_t location, float x, float y);
void setUniform(int32_t location, float x, float y, float z, float w);
void setUniformVec3(int32_t location, const float* xyz);
void setUniformVec4(int32_t location, const float* xyzw);
void setUniformArray(int32_t location, const float* values, int32_t count);

// One asynchronous read-back: a pixel-pack buffer and the fence that tells
// when the GPU has filled it. The rendering thread never waits for the GPU:
//   idle --begin, glReadPixels into offsets, finish--> in flight
//   in flight --poll (zero timeout) sees the fence passed--> ready
//   ready --copyOut (map, copy, unmap) or drop--> idle
// `finish` flushes right after making the fence, so a host that never
// flushes between frames still sees it complete.
struct Readback {
    enum class State : uint8_t { Idle, InFlight, Ready };

    // Test seams, kept by `release`. `index` tells the seams which of its
    // owner's records asks. `fencePoll` answers whether the GPU has passed
    // `fence` (the default asks glClientWaitSync with timeout 0); a test holds
    // a read-back in flight or completes several at once with it, which a
    // driver that finishes read-backs before the first poll never shows.
    // `mapFails`, when set and true, makes the map fail as a driver that is
    // out of memory does.
    using FencePoll = bool (*)(void* context, int index, void* fence);
    using MapFails = bool (*)(void* context, int index);

    uint32_t packBuffer = 0;
    void* fence = nullptr;  // GLsync while in flight
    size_t capacity = 0;    // bytes of `packBuffer`
    State state = State::Idle;

    int index = 0;
    FencePoll fencePoll = &pollFenceNow;
    void* fencePollContext = nullptr;
    MapFails mapFails = nullptr;
    void* mapFailsContext = nullptr;

    // (Re)creates the buffer, `bytes` long, usage GL_STREAM_READ; idle.
    bool create(size_t bytes);
    // Deletes fence and buffer; idle, seams kept.
    void release();
    // Binds the pack buffer with tight packing: glReadPixels with a byte
    // offset as its pointer writes into the buffer. False, binding nothing,
    // when the record has no buffer: the caller must not read then (the
    // offset would be taken as a client pointer).
    bool begin();
    // Restores the pack state, fences the reads and flushes: in flight.
    void finish();
    // In flight: asks the fence once without waiting; once passed, deletes it
    // and becomes ready. True when ready.
    bool poll();
    // Ready: maps bytes [0, bytes), hands them to copy(std::span<const
    // uint8_t>), unmaps. Idle afterwards, also when the map failed (false)
    // or `copy` threw.
    template <class Copy>
    bool copyOut(size_t bytes, Copy&& copy) {
        const uint8_t* data = map(bytes);
        if (!data) return false;
        struct Unmap {
            Readback& readback;
            ~Unmap() { readback.unmap(); }
        } unmapLater{*this};
        copy(std::span<const uint8_t>(data, bytes));
        return true;
    }
    // Ready: the contents are not wanted; idle.
    void drop();

    static bool pollFenceNow(void* context, int index, void* fence);

private:
    const uint8_t* map(size_t bytes);
    void unmap();
};

// Releases every record given, in order (textures, targets, programs,
// read-backs).
template <class... Records>
void releaseAll(Records&... records) {
    (records.release(), ...);
}

// Compiles one shader; 0 after a logged failure. `name` only labels the log.
uint32_t compileShader(uint32_t type, const char* source, const char* name);

bool ensureVertexArray(uint32_t& vertexArray);
void releaseVertexArray(uint32_t& vertexArray);

// The host owns its input texture and may filter it GL_NEAREST, wrap it
// GL_REPEAT or give it mipmap filtering; every pass that reads it assumes
// linear filtering of level 0, clamped to the edge. A sampler object with that
// state, bound over the texture units the passes read on, overrides the
// texture's own parameters without changing them. Generated when the name is
// 0; true when the name is non-zero afterwards.
bool ensureInputSampler(uint32_t& sampler);
void releaseSampler(uint32_t& sampler);
// Texture units the passes read textures on (the input on either): the
// sampler is bound to these for a frame, and resetGlState unbinds it. Every
// texture of our own is linear and clamped too, so it reads the same there.
constexpr int kSampledUnits = 2;
void bindInputSampler(uint32_t sampler);
void drawFullscreenTriangle(uint32_t vertexArray);
void clearGlErrors();
// Returns the state the plugin touches to GL defaults (not the framebuffer
// binding or the viewport), pixel-store values and sampler bindings included.
void resetGlState();

// The fixed-function state every full-screen pass depends on, set before the
// first draw of a frame or a set-up: a host may leave a scissor box, a partial
// colour mask, face culling, depth or stencil tests, rasteriser discard, sRGB
// encoding or line polygons behind, and each would clip, mask or drop the
// plugin's triangles.
void prepareDrawState();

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
enum class GlKind { Texture, Framebuffer, Program, VertexArray, Buffer, Fence, Shader, Sampler, Count };
int liveGlObjects(GlKind kind);
// Objects of the kind made since the library loaded, released or not: a
// check that counts leaks first proves with it that it sees each kind made.
long madeGlObjects(GlKind kind);
// The kinds as messages name them, in GlKind's order.
inline constexpr const char* kGlKindNames[] = {"textures", "framebuffers", "programs", "vertex arrays",
                                               "buffers",  "fences",       "shaders",  "samplers"};
static_assert(std::size(kGlKindNames) == static_cast<size_t>(GlKind::Count));

}  // namespace fx
