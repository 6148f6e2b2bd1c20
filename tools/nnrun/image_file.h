/*
 * Holds a decoded RGB picture and declares its detection and loading.
 */
#pragma once

#include <cstdint>
#include <vector>

// 8-bit RGB, rows top-down.
struct RgbImage {
    int width = 0;
    int height = 0;
    // width * height * 3 bytes, without row padding.
    std::vector<uint8_t> pixels;
};

bool isImageFile(const char* path);
bool loadRgb8(const char* path, RgbImage& image);
