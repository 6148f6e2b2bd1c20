/*
 * Builds GL textures and framebuffers from CPU pixels and copies framebuffer contents back into
 * vectors. Both read-back functions and HostTarget::read go through one template, so they share
 * its row order and pixel-store handling. Every call needs a current GL context, destructors
 * included, and leaves the bindings it used at 0 rather than at their earlier values.
 */
#include "support/gl_frames.h"

#include <GL/glew.h>

#include <cstring>

namespace testenv {

InputTexture::InputTexture(int w, int h, const std::vector<Rgba>& pixels, int hw, int hh) {
    // A size of zero or less falls back to the picture's own: w 60, h 40, hw 64, hh 0 gives a 64 x
    // 40 texture.
    hw = hw > 0 ? hw : w;
    hh = hh > 0 ? hh : h;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    // Null data only reserves storage, so texels outside the w x h corner stay undefined.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, hw, hh, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // The default minifying filter expects mipmaps; with only level 0 present, sampling would find
    // the texture incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
    record = {static_cast<uint32_t>(w), static_cast<uint32_t>(h), static_cast<uint32_t>(hw),
              static_cast<uint32_t>(hh), id};
}

InputTexture::~InputTexture() { glDeleteTextures(1, &id); }

HostTarget::HostTarget(int w, int h) : width(w), height(h) {
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glClearColor(0.f, 0.f, 0.f, 0.f);
    glClear(GL_COLOR_BUFFER_BIT);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

HostTarget::~HostTarget() {
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &texture);
}

namespace {

// w x h texels of `format` (bytes) from a framebuffer, rows bottom-up.
template <class Texel>
std::vector<Texel> readFramebuffer(uint32_t fbo, int w, int h, GLenum format) {
    std::vector<Texel> out(static_cast<size_t>(w) * static_cast<size_t>(h));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    // With the default alignment of 4, a one-byte-per-texel row of width 5 would take 8 bytes and
    // overrun the tightly sized vector.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, format, GL_UNSIGNED_BYTE, out.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return out;
}

}  // namespace

std::vector<Rgba> HostTarget::read() const { return readFramebuffer<Rgba>(fbo, width, height, GL_RGBA); }

std::vector<Rgba> solid(int w, int h, Rgba c) {
    return std::vector<Rgba>(static_cast<size_t>(w) * static_cast<size_t>(h), c);
}

std::vector<uint8_t> readRed(uint32_t fbo, int w, int h) { return readFramebuffer<uint8_t>(fbo, w, h, GL_RED); }
std::vector<Rgba> readRgba(uint32_t fbo, int w, int h) { return readFramebuffer<Rgba>(fbo, w, h, GL_RGBA); }

std::vector<Rgba> asRgba(const std::vector<uint8_t>& bytes) {
    // Division drops an incomplete last texel: 10 bytes give 2 texels.
    std::vector<Rgba> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(Rgba));
    return out;
}

}  // namespace testenv
