#include "image_io.h"

#include <stb_image.h>
#include <stb_image_write.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fxhost {

bool loadImage(const std::string& path, Image& out, std::string& error) {
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
    } else {
        error = "cannot open image '" + path + "': " + std::strerror(errno);
        return false;
    }
    int w = 0, h = 0, channels = 0;
    // Check the header first so that a huge picture is refused before its
    // pixels are decoded.
    if (!stbi_info(path.c_str(), &w, &h, &channels)) {
        const char* why = stbi_failure_reason();
        error = "cannot read image '" + path + "': " + (why ? why : "unknown format");
        return false;
    }
    if (w < 1 || h < 1 || w > kMaxImageEdge || h > kMaxImageEdge) {
        error = "image '" + path + "' is " + std::to_string(w) + "x" + std::to_string(h) +
                ", outside 1.." + std::to_string(kMaxImageEdge);
        return false;
    }
    unsigned char* data = stbi_load(path.c_str(), &w, &h, &channels, 4);
    if (!data) {
        const char* why = stbi_failure_reason();
        error = "cannot decode image '" + path + "': " + (why ? why : "unknown error");
        return false;
    }
    out.width = w;
    out.height = h;
    out.rgba.assign(data, data + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    stbi_image_free(data);
    return true;
}

bool savePng(const std::string& path, const Image& image, std::string& error) {
    if (image.width < 1 || image.height < 1 ||
        image.rgba.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4) {
        error = "no picture to write to '" + path + "'";
        return false;
    }
    if (!stbi_write_png(path.c_str(), image.width, image.height, 4, image.rgba.data(), image.width * 4)) {
        error = "cannot write '" + path + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

// Copies w x h RGBA pixels with the row order reversed, passing each colour
// channel through `channel(c, alpha)`; alpha is copied unchanged.
void flipRows(const uint8_t* src, uint8_t* dst, size_t w, size_t h, uint8_t (*channel)(uint8_t, uint8_t)) {
    for (size_t y = 0; y < h; ++y) {
        const uint8_t* s = src + y * w * 4;
        uint8_t* d = dst + (h - 1 - y) * w * 4;
        for (size_t x = 0; x < w; ++x, s += 4, d += 4) {
            d[0] = channel(s[0], s[3]);
            d[1] = channel(s[1], s[3]);
            d[2] = channel(s[2], s[3]);
            d[3] = s[3];
        }
    }
}

}  // namespace

std::vector<uint8_t> toGlPixels(const Image& image) {
    const size_t w = static_cast<size_t>(image.width), h = static_cast<size_t>(image.height);
    std::vector<uint8_t> out(w * h * 4);
    flipRows(image.rgba.data(), out.data(), w, h, premultiply);
    return out;
}

Image fromGlPixels(const uint8_t* pixels, int width, int height) {
    Image img;
    img.width = width;
    img.height = height;
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    img.rgba.resize(w * h * 4);
    flipRows(pixels, img.rgba.data(), w, h, unpremultiply);
    return img;
}

}  // namespace fxhost
