// PNG/JPEG decoding for nnrun through stb_image (Debian libstb-dev).
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#include <stb/stb_image.h>

#include "image_file.h"

// stbi_info parses just the header, so the content decides, not the file extension.
bool isImageFile(const char* path) {
    int w, h, comp;
    return stbi_info(path, &w, &h, &comp) != 0;
}

bool loadRgb8(const char* path, RgbImage& image) {
    int w = 0, h = 0, comp = 0;
    // The 3 forces RGB whatever the file holds; comp receives the file's own channel count.
    unsigned char* data = stbi_load(path, &w, &h, &comp, 3);
    if (data == nullptr) return false;
    image.width = w;
    image.height = h;
    // Copied because stb owns its buffer.
    image.pixels.assign(data, data + static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    stbi_image_free(data);
    return true;
}
