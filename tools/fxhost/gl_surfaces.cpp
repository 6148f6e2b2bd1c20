/*
 * Holds the GL objects a host lends to a plugin: an input texture, an output framebuffer to draw
 * into and read back, and a frame-sized layer into which a picture of another shape is blitted.
 * Each create first releases what the object held, and releases again on failure, so a failed
 * object ends up empty. The plugin shares the context and may change its state between calls, so
 * the methods set much of the state they depend on themselves.
 */
#include "gl_surfaces.h"

#include <GL/glew.h>

namespace fxhost {
namespace {

// Drops errors left over by earlier calls so that the next check sees only ours.
void clearErrors() {
    // Bounded, because glGetError can go on returning an error when no context is usable.
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }
}

// Acts on the texture bound at the time. GL's default minifying filter needs mipmaps, and with
// level 0 alone the texture would be incomplete.
void setTextureParams() {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// The plugin may leave an unpack buffer or odd unpack state behind.
void unpackFromClientMemory() {
    // With an unpack buffer bound, GL would take the pixel pointer as an offset into that buffer;
    // a leftover row length would shift each row after the first.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

}  // namespace

// The picture fills the corner at texture coordinate (0, 0), and any remainder is border. A
// 640x360 picture in a 1024x512 texture thus ends at 0.625 and about 0.703, which is why both
// sizes are kept.
bool InputTexture::create(const uint8_t* pixels, int pictureWidth, int pictureHeight, int textureWidth,
                          int textureHeight, std::string& error) {
    release();
    if (pictureWidth < 1 || pictureHeight < 1 || textureWidth < pictureWidth || textureHeight < pictureHeight) {
        error = "texture " + std::to_string(textureWidth) + "x" + std::to_string(textureHeight) +
                " cannot hold a picture of " + std::to_string(pictureWidth) + "x" + std::to_string(pictureHeight);
        return false;
    }
    clearErrors();
    width = pictureWidth;
    height = pictureHeight;
    hardwareWidth = textureWidth;
    hardwareHeight = textureHeight;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    setTextureParams();
    unpackFromClientMemory();
    const bool padded = textureWidth != pictureWidth || textureHeight != pictureHeight;
    if (padded) {
        std::vector<uint8_t> border(static_cast<size_t>(textureWidth) * static_cast<size_t>(textureHeight) * 4);
        // Opaque magenta, so that sampling beyond the picture's share of the texture shows in the
        // result.
        for (size_t i = 0; i < border.size(); i += 4) {
            border[i] = 255;
            border[i + 1] = 0;
            border[i + 2] = 255;
            border[i + 3] = 255;
        }
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, textureWidth, textureHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     border.data());
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, pictureWidth, pictureHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    } else {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, textureWidth, textureHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    if (const GLenum e = glGetError(); e != GL_NO_ERROR) {
        error = "input texture upload failed (GL error " + std::to_string(e) + ")";
        release();
        return false;
    }
    return true;
}

// Expects pixels of the size given to create, and leaves a padded texture's border as it was.
void InputTexture::update(const uint8_t* pixels) {
    if (!name) return;
    glBindTexture(GL_TEXTURE_2D, name);
    unpackFromClientMemory();
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    glBindTexture(GL_TEXTURE_2D, 0);
}

void InputTexture::release() {
    if (name) glDeleteTextures(1, &name);
    name = 0;
    width = height = hardwareWidth = hardwareHeight = 0;
}

bool OutputTarget::create(int w, int h, std::string& error) {
    release();
    clearErrors();
    width = w;
    height = h;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    setTextureParams();
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Also catches a failed allocation above, since the errors were cleared at the start. A zero
    // side is caught here too, as its attachment is incomplete.
    if (status != GL_FRAMEBUFFER_COMPLETE || glGetError() != GL_NO_ERROR) {
        error = "cannot create a " + std::to_string(w) + "x" + std::to_string(h) + " output framebuffer";
        release();
        return false;
    }
    return true;
}

// Leaves the framebuffer bound and the viewport set for the drawing that follows. Scissor test and
// colour mask are reset because both would limit the clear.
void OutputTarget::clear() {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glViewport(0, 0, width, height);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearColor(0.f, 0.f, 0.f, 0.f);
    glClear(GL_COLOR_BUFFER_BIT);
}

void OutputTarget::read(std::vector<uint8_t>& out) {
    out.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    // The plugin may leave a pack buffer or odd pack state behind.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

// The buffer must hold w * h pixels without row padding. Three RGB bytes-pixels make a 9-byte row,
// which an alignment of 4 would stretch to 12; that default is set again afterwards.
void readTexture(uint32_t texture, int w, int h, uint32_t format, uint32_t type, void* out) {
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, format, type, out);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
}

void OutputTarget::finish() const { glFinish(); }

bool FittedInput::create(int frameWidth, int frameHeight, std::string& error) {
    release();
    std::vector<uint8_t> black(static_cast<size_t>(frameWidth) * static_cast<size_t>(frameHeight) * 4, 0);
    for (size_t i = 3; i < black.size(); i += 4) black[i] = 255;
    if (!layer.create(black.data(), frameWidth, frameHeight, frameWidth, frameHeight, error)) return false;
    // A blit needs separate source and destination framebuffers. Only the destination gets its
    // texture here; draw attaches the source.
    glGenFramebuffers(1, &drawFramebuffer);
    glGenFramebuffers(1, &readFramebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, drawFramebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, layer.name, 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE || glGetError() != GL_NO_ERROR) {
        error = "cannot create a " + std::to_string(frameWidth) + "x" + std::to_string(frameHeight) +
                " framebuffer for the fitted picture";
        release();
        return false;
    }
    return true;
}

// The rectangle is in layer pixels and may reach outside the layer, where the blit is clipped. A
// 200x100 picture shown whole in a 100x100 frame takes 0, 25, 100, 75; the clear leaves opaque
// black above and below and removes the previous picture.
void FittedInput::draw(const InputTexture& picture, int x0, int y0, int x1, int y1) {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, drawFramebuffer);
    glViewport(0, 0, layer.width, layer.height);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearColor(0.f, 0.f, 0.f, 1.f);
    glClear(GL_COLOR_BUFFER_BIT);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, readFramebuffer);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, picture.name, 0);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    // Reads the picture's own size, not the texture's, so padding stays out of the layer.
    glBlitFramebuffer(0, 0, picture.width, picture.height, x0, y0, x1, y1, GL_COLOR_BUFFER_BIT, GL_LINEAR);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

void FittedInput::release() {
    if (drawFramebuffer) glDeleteFramebuffers(1, &drawFramebuffer);
    if (readFramebuffer) glDeleteFramebuffers(1, &readFramebuffer);
    drawFramebuffer = readFramebuffer = 0;
    layer.release();
}

// Empty when GL gives no string, as without a current context.
std::string glRendererName() {
    const auto* s = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    return s ? s : "";
}

bool isSoftwareRenderer(const std::string& renderer) {
    // Mesa names its drivers in lower case, zink's own name holding the Vulkan driver's.
    for (const char* name : {"llvmpipe", "softpipe", "lavapipe", "swrast"})
        if (renderer.find(name) != std::string::npos) return true;
    return false;
}

// Zeroing the names makes a repeated release do nothing, which create relies on.
void OutputTarget::release() {
    if (framebuffer) glDeleteFramebuffers(1, &framebuffer);
    if (texture) glDeleteTextures(1, &texture);
    framebuffer = texture = 0;
    width = height = 0;
}

}  // namespace fxhost
