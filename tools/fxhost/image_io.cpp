#include "image_io.h"

#include <stb_image.h>
#include <stb_image_write.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace fxhost {

bool loadImage(const std::string& path, Image& out, std::string& error) {
    const std::string tooLong = "image '" + path + "' is larger than " + std::to_string(kMaxImageFileBytes >> 20) +
                                " MiB, the most fxhost reads";
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        error = "image '" + path + "' is a folder: --in takes a picture or video file";
        return false;
    }
    // A regular file states its length: a huge one is refused unread.
    if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > kMaxImageFileBytes &&
        !ec) {
        error = tooLong;
        return false;
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open image '" + path + "': " + std::strerror(errno);
        return false;
    }
    // Anything else (a pipe, a device) is read only up to the bound.
    std::vector<uint8_t> bytes;
    uint8_t chunk[1 << 16];
    size_t n = 0;
    while (bytes.size() <= kMaxImageFileBytes && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    const bool readFailed = std::ferror(f) != 0;
    std::fclose(f);
    if (readFailed) {
        error = "cannot read image '" + path + "': read error";
        return false;
    }
    if (bytes.size() > kMaxImageFileBytes) {
        error = tooLong;
        return false;
    }
    return decodeImage(bytes.data(), bytes.size(), path, out, error);
}

std::string checkImageSize(const std::string& name, long long width, long long height) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (width < 1 || height < 1 || width > kMaxImageEdge || height > kMaxImageEdge)
        return "image '" + name + "' is " + size + ", outside 1.." + std::to_string(kMaxImageEdge);
    const long long pixels = width * height;
    if (pixels > kMaxImagePixels)
        return "image '" + name + "' is " + size + " (" + std::to_string(pixels) + " pixels), more than the " +
               std::to_string(kMaxImagePixels) + " fxhost decodes";
    return {};
}

namespace {

// JPEG Huffman tables: a table holds at most 256 codes.
constexpr unsigned kMaxHuffmanCodes = 256;
constexpr size_t kHuffmanCountBytes = 16;  // code counts for lengths 1..16

// False when any Huffman table segment (marker FF C4) declares more than 256
// codes. The stb_image that Debian 12 ships (2022-09 snapshot) writes one
// size byte per declared code into a 257-byte table without checking, which
// runs past its decoder state on such a file; later stb versions refuse it
// as we do here. Every FF C4 pair is checked, wherever it stands: coded
// data stuffs each FF with 00, so outside other segments' payload the pair
// is always a marker, and a false alarm inside a payload needs a
// table-shaped byte run that sums past 256.
bool huffmanTablesFit(const uint8_t* data, size_t size) {
    // Start of image as stb finds it: FF, any number of FF fill bytes, D8.
    size_t start = 1;
    while (start < size && data[start] == 0xFF) ++start;
    if (size < 2 || data[0] != 0xFF || start >= size || data[start] != 0xD8) return true;  // not a JPEG
    // Bytes past the end read as 0, as stb reads them.
    auto at = [&](size_t i) -> unsigned { return i < size ? data[i] : 0u; };
    for (size_t i = start + 1; i + 1 < size; ++i) {
        if (data[i] != 0xFF || data[i + 1] != 0xC4) continue;
        const size_t length = (at(i + 2) << 8) | at(i + 3);  // includes its own two bytes
        if (length < 2) continue;
        size_t p = i + 4;
        const size_t end = p + (length - 2);
        while (p < end) {
            unsigned codes = 0;
            for (size_t k = 0; k < kHuffmanCountBytes; ++k) codes += at(p + 1 + k);
            if (codes > kMaxHuffmanCodes) return false;
            p += 1 + kHuffmanCountBytes + codes;
        }
    }
    return true;
}

// False when a PNG data chunk (IDAT) declares more bytes than the file has
// left. stb grows its buffer to the declared length before it reads, so a
// file of a few bytes could ask for 2 GiB; stb refuses such a file after
// that allocation anyway. Walks the chunks up to the end marker (IEND).
bool pngChunksFit(const uint8_t* data, size_t size) {
    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    constexpr size_t kChunkHeader = 8;  // length, type
    constexpr size_t kChunkCrc = 4;
    if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0) return true;  // not a PNG
    size_t p = sizeof kSignature;
    while (p + kChunkHeader <= size) {
        const size_t length =
            (size_t{data[p]} << 24) | (size_t{data[p + 1]} << 16) | (size_t{data[p + 2]} << 8) | size_t{data[p + 3]};
        const uint8_t* type = data + p + 4;
        if (std::memcmp(type, "IEND", 4) == 0) return true;
        const size_t left = size - p - kChunkHeader;
        if (std::memcmp(type, "IDAT", 4) == 0 && length > left) return false;
        if (length > left) return true;  // stb stops on this chunk with an error of its own
        p += kChunkHeader + length + kChunkCrc;
    }
    return true;
}

// Width and height as the header of a PNG (its IHDR chunk) or a JPEG (its
// frame header, SOFn) states them, read without stb: stb answers a header
// whose size it would not decode with "unknown image type", which hides the
// reason. False when neither header is found.
bool headerSize(const uint8_t* data, size_t size, long long& width, long long& height) {
    static constexpr uint8_t kPngStart[16] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A,
                                              0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    auto be16 = [&](size_t i) { return static_cast<long long>((data[i] << 8) | data[i + 1]); };
    if (size >= 24 && std::memcmp(data, kPngStart, sizeof kPngStart) == 0) {
        width = (be16(16) << 16) | be16(18);
        height = (be16(20) << 16) | be16(22);
        return true;
    }
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
    size_t p = 2;
    while (p + 3 < size && data[p] == 0xFF) {
        const uint8_t marker = data[p + 1];
        if (marker == 0xFF) {  // fill byte
            ++p;
            continue;
        }
        const bool frameHeader = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frameHeader) {
            // length (2), precision (1), height (2), width (2)
            if (p + 8 >= size) return false;
            height = be16(p + 5);
            width = be16(p + 7);
            return true;
        }
        p += 2 + static_cast<size_t>(be16(p + 2));
    }
    return false;
}

}  // namespace

bool probeImage(const uint8_t* data, size_t size, const std::string& name, int& width, int& height,
                std::string& error) {
    // stb takes the length as an int.
    if (size > static_cast<size_t>(INT_MAX)) {
        error = "cannot read image '" + name + "': file too large";
        return false;
    }
    if (data && !huffmanTablesFit(data, size)) {
        error = "cannot read image '" + name + "': corrupt JPEG (Huffman table of more than 256 codes)";
        return false;
    }
    if (data && !pngChunksFit(data, size)) {
        error = "cannot read image '" + name + "': corrupt PNG (data chunk longer than the file)";
        return false;
    }
    if (long long w = 0, h = 0; data && headerSize(data, size, w, h)) {
        if (std::string why = checkImageSize(name, w, h); !why.empty()) {
            error = std::move(why);
            return false;
        }
    }
    int channels = 0;
    if (!data || !stbi_info_from_memory(data, static_cast<int>(size), &width, &height, &channels)) {
        const char* why = stbi_failure_reason();
        error = "cannot read image '" + name + "': " + (why ? why : "unknown format");
        return false;
    }
    return true;
}

bool decodeImage(const uint8_t* data, size_t size, const std::string& name, Image& out, std::string& error) {
    int w = 0, h = 0, channels = 0;
    // Check the header first so that a huge picture is refused before its
    // pixels are decoded.
    if (!probeImage(data, size, name, w, h, error)) return false;
    if (std::string why = checkImageSize(name, w, h); !why.empty()) {
        error = std::move(why);
        return false;
    }
    unsigned char* pixels = stbi_load_from_memory(data, static_cast<int>(size), &w, &h, &channels, 4);
    if (!pixels) {
        const char* why = stbi_failure_reason();
        error = "cannot decode image '" + name + "': " + (why ? why : "unknown error");
        return false;
    }
    out.width = w;
    out.height = h;
    out.rgba.assign(pixels, pixels + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    stbi_image_free(pixels);
    return true;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        error = "cannot write '" + path + "': " + std::strerror(errno);
        return false;
    }
    // The first failure's errno is the one worth reporting: a full disk, a
    // file-size limit. fwrite may only buffer, so the flush and the close are
    // checked too.
    int failedWith = 0;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) failedWith = errno;
    if (std::fflush(f) != 0 && !failedWith) failedWith = errno;
    if (std::fclose(f) != 0 && !failedWith) failedWith = errno;
    if (!failedWith) return true;
    error = "cannot write '" + path + "': " + std::strerror(failedWith);
    removePartialFile(path);
    return false;
}

std::string outputPathProblem(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const char last = path.empty() ? '\0' : path.back();
#ifdef _WIN32
    const bool namesFolder = last == '/' || last == '\\';
#else
    const bool namesFolder = last == '/';
#endif
    if (namesFolder || fs::is_directory(path, ec))
        return std::string("it is a folder: give a file name in it, such as '") + (namesFolder ? path : path + "/") +
               "out.png'";
    const fs::path folder = fs::path(path).parent_path();
    if (!folder.empty()) {
        if (!fs::exists(folder, ec)) return "the folder '" + folder.string() + "' does not exist";
        // append, not operator+ on a one-character literal: MinGW's GCC 12 warns
        // falsely about an overlapping copy there (-Wrestrict).
        if (!fs::is_directory(folder, ec)) return std::string("'").append(folder.string()).append("' is not a folder");
    }
    const bool existed = fs::exists(path, ec);
    std::FILE* f = std::fopen(path.c_str(), existed ? "ab" : "wb");
    if (!f) return "cannot write '" + path + "': " + std::strerror(errno);
    std::fclose(f);
    if (!existed) fs::remove(path, ec);
    return {};
}

void removePartialFile(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) std::filesystem::remove(path, ec);
}

bool savePng(const std::string& path, const Image& image, std::string& error) {
    if (image.width < 1 || image.height < 1 ||
        image.rgba.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4) {
        error = "no picture to write to '" + path + "'";
        return false;
    }
    // Encoded in memory first: stb's own file writer ignores write errors.
    std::vector<uint8_t> png;
    auto append = [](void* context, void* data, int size) {
        auto* to = static_cast<std::vector<uint8_t>*>(context);
        const auto* from = static_cast<const uint8_t*>(data);
        to->insert(to->end(), from, from + size);
    };
    if (!stbi_write_png_to_func(append, &png, image.width, image.height, 4, image.rgba.data(), image.width * 4)) {
        error = "cannot encode '" + path + "' as PNG";
        return false;
    }
    return writeFile(path, png, error);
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
