/*
 * Creates, uses and deletes OpenGL textures, framebuffers, programs, pixel-pack buffers, vertex
 * arrays and samplers, and counts the objects as they come and go. A target is built on a texture,
 * a program from two short-lived shaders, and a read-back moves through begin, finish, poll and
 * map. Creating a texture, target or program releases the old one first, and a failure ends in a
 * released record. The remaining functions set or restore the global GL state that draws and pixel
 * transfers depend on, because that state is shared with the host.
 */
#include "fx/gl_resources.h"

#include <array>
#include <cstring>

#include "fx/fault_injection.h"
#include "fx/gl.h"
#include "fx/log.h"

namespace fx {
namespace {

// Cap for clearGlErrors, so its loop ends even if glGetError keeps returning an error.
constexpr int kMaxErrorReads = 16;
constexpr int kInfoLogSize = 4096;

// Plain integers without a lock: creation, release and the queries belong on one thread. A live
// count falls again on release, a made count never does.
std::array<int, static_cast<size_t>(GlKind::Count)> liveCounts{};
std::array<long, static_cast<size_t>(GlKind::Count)> madeCounts{};

// Called only once GL has returned a non-zero name, so that each count here is matched by one
// countReleased when the name is deleted.
void countCreated(GlKind kind) {
    ++liveCounts[static_cast<size_t>(kind)];
    ++madeCounts[static_cast<size_t>(kind)];
}
void countReleased(GlKind kind) { --liveCounts[static_cast<size_t>(kind)]; }

// Keeps deletion and count together. A successful link leaves the live shader count where it was
// and the made count two higher.
void deleteShader(GLuint shader) {
    glDeleteShader(shader);
    countReleased(GlKind::Shader);
}

// Layout of the client texels passed to glTexImage2D, as opposed to the internal format in which
// GL stores them.
struct PixelTransfer {
    GLenum format;
    GLenum type;
};

// The pixel-store values of one direction (unpack or pack) of GL 4.1 core.
struct PixelStoreNames {
    GLenum swapBytes, lsbFirst, rowLength, imageHeight, skipRows, skipPixels, skipImages, alignment;
};
constexpr PixelStoreNames kUnpackState = {GL_UNPACK_SWAP_BYTES, GL_UNPACK_LSB_FIRST,  GL_UNPACK_ROW_LENGTH,
                                          GL_UNPACK_IMAGE_HEIGHT, GL_UNPACK_SKIP_ROWS, GL_UNPACK_SKIP_PIXELS,
                                          GL_UNPACK_SKIP_IMAGES, GL_UNPACK_ALIGNMENT};
constexpr PixelStoreNames kPackState = {GL_PACK_SWAP_BYTES,   GL_PACK_LSB_FIRST,  GL_PACK_ROW_LENGTH,
                                        GL_PACK_IMAGE_HEIGHT, GL_PACK_SKIP_ROWS,  GL_PACK_SKIP_PIXELS,
                                        GL_PACK_SKIP_IMAGES,  GL_PACK_ALIGNMENT};
constexpr GLint kDefaultAlignment = 4;
// With alignment 4, a 3-pixel GL_R8 row would be taken as 4 bytes long; with 1 it is the 3 bytes
// the caller supplied.
constexpr GLint kTightAlignment = 1;

// Every value at its default but the alignment.
void setPixelStore(const PixelStoreNames& names, GLint alignment) {
    for (GLenum zeroed : {names.swapBytes, names.lsbFirst, names.rowLength, names.imageHeight, names.skipRows,
                          names.skipPixels, names.skipImages})
        glPixelStorei(zeroed, 0);
    glPixelStorei(names.alignment, alignment);
}

// Callers that pass pixels must match this table: GL_RG16F, for example, takes two half floats, 4
// bytes a texel. A format not listed is treated as four unsigned bytes a texel.
PixelTransfer transferFor(uint32_t internalFormat) {
    switch (internalFormat) {
    case GL_R8: return {GL_RED, GL_UNSIGNED_BYTE};
    case GL_RG8: return {GL_RG, GL_UNSIGNED_BYTE};
    case GL_R16F: return {GL_RED, GL_HALF_FLOAT};
    case GL_R32F: return {GL_RED, GL_FLOAT};
    case GL_RG16F: return {GL_RG, GL_HALF_FLOAT};
    case GL_RGBA16F: return {GL_RGBA, GL_HALF_FLOAT};
    default: return {GL_RGBA, GL_UNSIGNED_BYTE};
    }
}

}  // namespace

int liveGlObjects(GlKind kind) { return liveCounts[static_cast<size_t>(kind)]; }
long madeGlObjects(GlKind kind) { return madeCounts[static_cast<size_t>(kind)]; }

// Needs no vertex buffer, since the corners come from gl_VertexID. IDs 0, 1 and 2 give p = (0,0),
// (2,0) and (0,2), hence positions (-1,-1), (3,-1) and (-1,3). The triangle reaches past the
// viewport, and clipping leaves exactly the part where vUV runs from 0 to 1.
const char* const kFullscreenVS = R"(#version 410 core
out vec2 vUV;
void main() {
    vec2 p = vec2(float((gl_VertexID & 1) * 2), float(gl_VertexID & 2));
    vUV = p;
    gl_Position = vec4(2.0 * p - 1.0, 0.0, 1.0);
}
)";

void clearGlErrors() {
    for (int i = 0; i < kMaxErrorReads && glGetError() != GL_NO_ERROR; ++i) {
    }
}

// The fields are filled in only after success, so a non-zero width also means that the texture has
// storage.
bool Texture::create(int32_t w, int32_t h, uint32_t format, bool linear, bool repeat, const void* pixels) {
    release();
    w = w < 1 ? 1 : w;
    h = h < 1 ? 1 : h;
    const PixelTransfer transfer = transferFor(format);
    // Errors left by earlier calls would otherwise be read by the glGetError below and condemn a
    // good texture.
    clearGlErrors();
    glGenTextures(1, &id);
    if (id) countCreated(GlKind::Texture);
    glBindTexture(GL_TEXTURE_2D, id);
    // Also needed when `pixels` is null: with an unpack buffer bound, null would mean offset 0 in
    // that buffer instead of "no data".
    beginUpload();
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), w, h, 0, transfer.format, transfer.type, pixels);
    endUpload();
    const GLint filter = linear ? GL_LINEAR : GL_NEAREST;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    const GLint wrap = repeat ? GL_REPEAT : GL_CLAMP_TO_EDGE;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
    glBindTexture(GL_TEXTURE_2D, 0);
    // One check at the end covers all the GL calls above. The fault comes last, so an armed one is
    // spent only on a texture that the driver did create.
    if (!id || glGetError() != GL_NO_ERROR || faults::take(faults::Fault::kTextureStorage)) {
        // A name without storage samples as black: callers that fall back on
        // another texture must see no name at all.
        release();
        return false;
    }
    width = w;
    height = h;
    internalFormat = format;
    return true;
}

void Texture::release() {
    if (id) {
        glDeleteTextures(1, &id);
        countReleased(GlKind::Texture);
    }
    *this = Texture{};
}

// The clear obeys the scissor box and colour mask, so prepareDrawState has to come first for the
// whole target to be cleared.
bool RenderTarget::create(int32_t w, int32_t h, uint32_t format, bool linear, bool repeat) {
    release();
    if (!color.create(w, h, format, linear, repeat, nullptr)) return false;  // leaves no name behind
    glGenFramebuffers(1, &fbo);
    if (fbo) countCreated(GlKind::Framebuffer);
    // The caller may be in the middle of drawing to another framebuffer; its binding is put back
    // on both ways out.
    GLint previous = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color.id, 0);
    // An injected fault replaces the driver's answer, so the log line and the clean-up below run
    // just as for a real incomplete framebuffer.
    const GLenum status = faults::take(faults::Fault::kFramebufferIncomplete)
                              ? GLenum{GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT}
                              : glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status == GL_FRAMEBUFFER_COMPLETE) {
        glClearColor(0.f, 0.f, 0.f, 0.f);
        glClear(GL_COLOR_BUFFER_BIT);
        glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
        return true;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
    logMessage(logLine(LogLine::kFboIncomplete), status, w, h, format);
    release();
    return false;
}

bool RenderTarget::ensure(int32_t w, int32_t h, uint32_t format, bool linear, bool repeat) {
    // Same clamping as Texture::create, which stores the clamped size. Without it a request for 0
    // x 5 would never match the stored 1 x 5 and would rebuild the target on every call.
    w = w < 1 ? 1 : w;
    h = h < 1 ? 1 : h;
    // `linear` and `repeat` are not compared: they take effect only when the target is made, and a
    // change in them alone keeps the old one.
    if (fbo && color.id && color.width == w && color.height == h && color.internalFormat == format) return true;
    return create(w, h, format, linear, repeat);
}

void RenderTarget::bind(uint32_t fallback) const { glBindFramebuffer(GL_FRAMEBUFFER, fbo ? fbo : fallback); }

void RenderTarget::release() {
    if (fbo) {
        glDeleteFramebuffers(1, &fbo);
        countReleased(GlKind::Framebuffer);
        fbo = 0;
    }
    color.release();
}

// The caller owns the returned shader and must delete it through deleteShader to keep the count
// right.
uint32_t compileShader(uint32_t type, const char* source, const char* name) {
    const GLuint shader = glCreateShader(type);
    if (!shader) return 0;
    countCreated(GlKind::Shader);
    const GLint length = static_cast<GLint>(std::strlen(source));
    glShaderSource(shader, 1, &source, &length);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    // Both kinds of fault are asked after the real compile, whatever its result. When the first
    // one fires, the second is not asked and stays armed.
    const bool injected = faults::take(faults::Fault::kShaderCompile) ||
                          faults::takeProgram(name, type == GL_VERTEX_SHADER ? faults::ProgramStep::kVertexCompile
                                                                             : faults::ProgramStep::kFragmentCompile);
    if (ok == GL_TRUE && !injected) return shader;
    std::array<char, kInfoLogSize> log{};
    if (injected)
        faults::injectedInfoLog(log.data(), log.size());
    else
        glGetShaderInfoLog(shader, kInfoLogSize - 1, nullptr, log.data());
    logMessage(logLine(LogLine::kShaderFailed), name, type == GL_VERTEX_SHADER ? "vs" : "fs", log.data());
    deleteShader(shader);
    return 0;
}

// Old program, cache and locations go first, so after a failure the record is empty and not still
// running the previous program.
bool Program::link(const char* vertexSource, const char* fragmentSource, const char* name,
                   std::span<const char* const> uniforms) {
    release();
    const GLuint vs = compileShader(GL_VERTEX_SHADER, vertexSource, name);
    // Compiled even when the vertex shader failed, so that one attempt logs the errors of both.
    const GLuint fs = compileShader(GL_FRAGMENT_SHADER, fragmentSource, name);
    if (!vs || !fs) {
        if (vs) deleteShader(vs);
        if (fs) deleteShader(fs);
        return false;
    }
    id = glCreateProgram();
    if (!id) {
        deleteShader(vs);
        deleteShader(fs);
        return false;
    }
    countCreated(GlKind::Program);
    glAttachShader(id, vs);
    glAttachShader(id, fs);
    glLinkProgram(id);
    // GL only marks an attached shader for deletion and frees it along with the program, so
    // deleting here is fine before the link status is read and leaves nothing for release to
    // track.
    deleteShader(vs);
    deleteShader(fs);
    GLint ok = GL_FALSE;
    glGetProgramiv(id, GL_LINK_STATUS, &ok);
    const bool injected = faults::takeProgram(name, faults::ProgramStep::kLink);
    if (ok == GL_TRUE && !injected) {
        uniformCache.clear();
        locations.reserve(uniforms.size());
        // An absent name still pushes its -1; skipping it would shift every later index that
        // callers pass to location().
        for (const char* uniformName : uniforms) locations.push_back(glGetUniformLocation(id, uniformName));
        return true;
    }
    std::array<char, kInfoLogSize> log{};
    if (injected)
        faults::injectedInfoLog(log.data(), log.size());
    else
        glGetProgramInfoLog(id, kInfoLogSize - 1, nullptr, log.data());
    logMessage(logLine(LogLine::kProgramLinkFailed), name, log.data());
    release();
    return false;
}

// A linear search that compares length before bytes and builds no string on a hit. A result of -1
// is cached as well, so an absent uniform costs one GL lookup per link.
int32_t Program::uniform(const char* name) {
    const size_t length = std::strlen(name);
    for (const auto& [cachedName, location] : uniformCache)
        if (cachedName.size() == length && std::memcmp(cachedName.data(), name, length) == 0) return location;
    const int32_t location = id ? glGetUniformLocation(id, name) : -1;
    uniformCache.emplace_back(name, location);
    return location;
}

void Program::release() {
    if (id) {
        glDeleteProgram(id);
        countReleased(GlKind::Program);
    }
    id = 0;
    uniformCache.clear();
    locations.clear();
}

void setUniform(int32_t location, int32_t value) {
    if (location >= 0) glUniform1i(location, value);
}
void setUniform(int32_t location, float x) {
    if (location >= 0) glUniform1f(location, x);
}
void setUniform(int32_t location, float x, float y) {
    if (location >= 0) glUniform2f(location, x, y);
}
void setUniform(int32_t location, float x, float y, float z, float w) {
    if (location >= 0) glUniform4f(location, x, y, z, w);
}
void setUniformVec3(int32_t location, const float* xyz) {
    if (location >= 0) glUniform3fv(location, 1, xyz);
}
void setUniformVec4(int32_t location, const float* xyzw) {
    if (location >= 0) glUniform4fv(location, 1, xyzw);
}
// `count` is the number of floats, and `location` must belong to a float array in the program in
// use.
void setUniformArray(int32_t location, const float* values, int32_t count) {
    if (location >= 0) glUniform1fv(location, count, values);
}

bool Readback::create(size_t bytes) {
    release();
    glGenBuffers(1, &packBuffer);
    if (!packBuffer) return false;
    countCreated(GlKind::Buffer);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, packBuffer);
    glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(bytes), nullptr, GL_STREAM_READ);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    capacity = bytes;
    return true;
}

// Resets field by field, since assigning a fresh record would also wipe `index` and the test
// seams.
void Readback::release() {
    if (fence) {
        glDeleteSync(static_cast<GLsync>(fence));
        countReleased(GlKind::Fence);
        fence = nullptr;
    }
    if (packBuffer) {
        glDeleteBuffers(1, &packBuffer);
        countReleased(GlKind::Buffer);
        packBuffer = 0;
    }
    capacity = 0;
    state = State::Idle;
}

// Refusing any state but idle protects a result that is still in flight or not yet copied. The
// state stays idle until finish has a fence.
bool Readback::begin() {
    if (!packBuffer || state != State::Idle) return false;
    beginReadback(packBuffer);
    return true;
}

void Readback::finish() {
    endReadback();
    fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    // Without a fence nobody could tell when the data is there, so the record stays idle, the read
    // is lost and begin can be called again.
    if (!fence) return;
    countCreated(GlKind::Fence);
    state = State::InFlight;
    // Later polls use timeout 0 without the flush flag: the fence must reach
    // the GPU now, whether or not the host flushes between frames.
    glFlush();
}

// Both accepted answers mean the GPU has passed the fence; a timeout or a failed wait counts as
// not yet.
bool Readback::pollFenceNow(void*, int, void* fence) {
    const GLenum status = glClientWaitSync(static_cast<GLsync>(fence), 0, 0);
    return status == GL_ALREADY_SIGNALED || status == GL_CONDITION_SATISFIED;
}

bool Readback::poll() {
    // Idle gives false and ready gives true without a GL call. The fence exists only in flight, so
    // nothing below may run in another state.
    if (state != State::InFlight) return state == State::Ready;
    if (faults::take(faults::Fault::kFenceUnsignalled) || !fencePoll(fencePollContext, index, fence))
        return false;  // not yet: a later frame asks again
    glDeleteSync(static_cast<GLsync>(fence));
    countReleased(GlKind::Fence);
    fence = nullptr;
    state = State::Ready;
    return true;
}

// Does nothing while in flight: the GPU may still be writing, so the record must first be polled
// to ready.
void Readback::drop() {
    if (state == State::Ready) state = State::Idle;
}

const uint8_t* Readback::map(size_t bytes) {
    if (state != State::Ready) return nullptr;
    // Set before the checks, so a failed map uses up the result too and the next begin is
    // accepted.
    state = State::Idle;
    if (!packBuffer || bytes > capacity || (mapFails && mapFails(mapFailsContext, index)) ||
        faults::take(faults::Fault::kBufferMap))
        return nullptr;
    glBindBuffer(GL_PIXEL_PACK_BUFFER, packBuffer);
    const void* data = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(bytes), GL_MAP_READ_BIT);
    // On success the buffer stays bound, because unmap acts on the binding; the copy callback must
    // therefore not rebind GL_PIXEL_PACK_BUFFER. On failure copyOut never calls unmap, so it is
    // unbound here.
    if (!data) glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    return static_cast<const uint8_t*>(data);
}

void Readback::unmap() {
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
}

bool ensureVertexArray(uint32_t& vertexArray) {
    if (!vertexArray) {
        glGenVertexArrays(1, &vertexArray);
        if (vertexArray) countCreated(GlKind::VertexArray);
    }
    return vertexArray != 0;
}

void releaseVertexArray(uint32_t& vertexArray) {
    if (vertexArray) {
        glDeleteVertexArrays(1, &vertexArray);
        countReleased(GlKind::VertexArray);
    }
    vertexArray = 0;
}

bool ensureInputSampler(uint32_t& sampler) {
    if (!sampler) {
        glGenSamplers(1, &sampler);
        // Leaves before the parameter calls, which need a valid sampler name. They run once, at
        // creation, and later calls return at once.
        if (!sampler) return false;
        countCreated(GlKind::Sampler);
        glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
            glSamplerParameteri(sampler, wrap, GL_CLAMP_TO_EDGE);
    }
    return sampler != 0;
}

void releaseSampler(uint32_t& sampler) {
    if (sampler) {
        glDeleteSamplers(1, &sampler);
        countReleased(GlKind::Sampler);
    }
    sampler = 0;
}

// Passing 0 gives the units back to the textures' own parameters.
void bindInputSampler(uint32_t sampler) {
    for (int unit = 0; unit < kSampledUnits; ++unit) glBindSampler(static_cast<GLuint>(unit), sampler);
}

// The core profile refuses to draw without a vertex array bound, even though this one supplies no
// attributes.
void drawFullscreenTriangle(uint32_t vertexArray) {
    glBindVertexArray(vertexArray);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glBindVertexArray(0);
}

void resetGlState() {
    glUseProgram(0);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    // Counts down so that unit 0, the GL default, is the active one at the end. The range has to
    // include the units bindInputSampler uses.
    for (int unit = 7; unit >= 0; --unit) {
        glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
        glBindTexture(GL_TEXTURE_2D, 0);
        glBindSampler(static_cast<GLuint>(unit), 0);
    }
    glDisable(GL_BLEND);
    glBlendEquation(GL_FUNC_ADD);
    glBlendFunc(GL_ONE, GL_ZERO);
    // Everything this sets is also the GL default, so it serves for the reset as well.
    prepareDrawState();
    setPixelStore(kUnpackState, kDefaultAlignment);
    setPixelStore(kPackState, kDefaultAlignment);
}

void prepareDrawState() {
    for (GLenum capability : {GL_SCISSOR_TEST, GL_DEPTH_TEST, GL_STENCIL_TEST, GL_CULL_FACE, GL_RASTERIZER_DISCARD,
                              GL_FRAMEBUFFER_SRGB, GL_SAMPLE_ALPHA_TO_COVERAGE})
        glDisable(capability);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
}

void beginUpload() {
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    setPixelStore(kUnpackState, kTightAlignment);
}

// Only the alignment differs from the defaults after beginUpload, so nothing else needs restoring.
void endUpload() { glPixelStorei(GL_UNPACK_ALIGNMENT, kDefaultAlignment); }

void beginReadback(uint32_t packBuffer) {
    glBindBuffer(GL_PIXEL_PACK_BUFFER, packBuffer);
    setPixelStore(kPackState, kTightAlignment);
}

// Runs after the glReadPixels calls, which need the buffer bound; the buffer keeps its contents
// when unbound.
void endReadback() {
    glPixelStorei(GL_PACK_ALIGNMENT, kDefaultAlignment);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
}

}  // namespace fx
