// Still pictures in and out of the host, and the conversions between the file
// layout (rows top-down, straight alpha) and the GL layout the plugin sees
// (row 0 at the bottom so that uv origin is lower left, premultiplied alpha).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fxhost {

// Largest edge the host accepts for pictures, textures and outputs.
inline constexpr int kMaxImageEdge = 16384;
// Most pixels of a picture or video frame the host decodes (8192 x 8192: 256 MiB as RGBA).
inline constexpr long long kMaxImagePixels = 8192LL * 8192LL;
// Largest picture file the host reads; a file (or device) that goes on past
// this is refused before it is read whole.
inline constexpr size_t kMaxImageFileBytes = size_t{128} << 20;

// RGBA8, rows top-down, straight (not premultiplied) alpha.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
};

// Reads a PNG or JPEG file into `out`. False with `error` set when the file is
// missing, longer than kMaxImageFileBytes, not a picture this host reads, or
// larger than kMaxImageEdge on a side or kMaxImagePixels in all.
bool loadImage(const std::string& path, Image& out, std::string& error);

// The same for a file's bytes in memory; `name` labels the error texts.
bool decodeImage(const uint8_t* data, size_t size, const std::string& name, Image& out, std::string& error);

// Reads only the header of a picture in memory: its width and height. False
// with `error` set when it is not a picture this host reads, or when its
// header states a size the host refuses (checkImageSize).
bool probeImage(const uint8_t* data, size_t size, const std::string& name, int& width, int& height, std::string& error);

// Writes `image` as an RGBA PNG. False with `error` set on failure, also when
// the disk is full or a file-size limit cuts the write short: every write and
// the close are checked, and a partial file is removed.
bool savePng(const std::string& path, const Image& image, std::string& error);

// Writes `bytes` to `path` with the same checks and clean-up as savePng.
bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);

// Why no output file can be written at `path`, or empty when one can (a
// text to follow the path's name): the path is a folder, its folder is missing or is not a folder, or the system
// refuses a file there (tried: an existing file opened for appending, which
// changes nothing; a new one created and removed again).
std::string outputPathProblem(const std::string& path);

// Removes what a failed write left at `path` when it is a plain file; never
// a device such as /dev/full, whatever the user's rights.
void removePartialFile(const std::string& path);

// Text that says why a picture of width x height is refused, or empty when
// the host takes it (each side 1..kMaxImageEdge, at most kMaxImagePixels).
std::string checkImageSize(const std::string& name, long long width, long long height);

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
