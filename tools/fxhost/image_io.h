// Still pictures in and out of the host, and the conversions between the file
// layout (rows top-down, straight alpha) and the GL layout the plugin sees
// (row 0 at the bottom so that uv origin is lower left, premultiplied alpha).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fxhost {

// Largest edge the host accepts for pictures, textures and outputs.
inline constexpr int kMaxImageEdge = 16384;

// RGBA8, rows top-down, straight (not premultiplied) alpha.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
};

// Reads a PNG or JPEG file into `out`. False with `error` set when the file is
// missing, not a picture this host reads, or larger than kMaxImageEdge.
bool loadImage(const std::string& path, Image& out, std::string& error);

// The same for a file's bytes in memory; `name` labels the error texts.
bool decodeImage(const uint8_t* data, size_t size, const std::string& name, Image& out, std::string& error);

// Reads only the header of a picture in memory: its width and height. False
// with `error` set when it is not a picture this host reads (any size).
bool probeImage(const uint8_t* data, size_t size, const std::string& name, int& width, int& height, std::string& error);

// Writes `image` as an RGBA PNG. False with `error` set on failure.
bool savePng(const std::string& path, const Image& image, std::string& error);

// File layout -> GL layout: premultiplies and flips rows (row 0 = bottom).
std::vector<uint8_t> toGlPixels(const Image& image);

// GL layout -> file layout: flips rows back and divides colour by alpha
// (colour 0 where alpha is 0). `pixels` holds width*height*4 bytes.
Image fromGlPixels(const uint8_t* pixels, int width, int height);

// Premultiplied channel value, rounded to nearest: round(c * a / 255).
inline uint8_t premultiply(uint8_t c, uint8_t a) {
    return static_cast<uint8_t>((c * a + 127) / 255);
}

// Straight channel value from a premultiplied one, rounded to nearest and
// clamped: a plugin may write colour above alpha.
inline uint8_t unpremultiply(uint8_t c, uint8_t a) {
    if (a == 0) return 0;
    const unsigned v = (c * 255u + a / 2u) / a;
    return static_cast<uint8_t>(v > 255u ? 255u : v);
}

}  // namespace fxhost
