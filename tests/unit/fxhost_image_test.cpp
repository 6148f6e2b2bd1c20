// The host's picture conversions: file layout (rows top-down, straight alpha)
// to the GL layout a plugin sees (row 0 at the bottom, premultiplied) and back.
#include "image_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Every (colour, alpha) pair, checked against the rounding formula in floating point.
TEST(FxhostImage, PremultiplyAndBackRoundToNearest) {
    for (int a = 0; a < 256; ++a)
        for (int c = 0; c < 256; ++c) {
            const int pre = static_cast<int>(std::floor(c * a / 255.0 + 0.5));
            ASSERT_EQ(fxhost::premultiply(static_cast<uint8_t>(c), static_cast<uint8_t>(a)), pre)
                << "c=" << c << " a=" << a;
            // Colour above alpha (a plugin may write it) is clamped to white.
            const int straight = a == 0 ? 0 : std::min(255, static_cast<int>(std::floor(c * 255.0 / a + 0.5)));
            ASSERT_EQ(fxhost::unpremultiply(static_cast<uint8_t>(c), static_cast<uint8_t>(a)), straight)
                << "c=" << c << " a=" << a;
        }
}

TEST(FxhostImage, GlLayoutStartsWithTheBottomRow) {
    // 2 x 3 picture, top row red, middle green, bottom half-transparent blue.
    fxhost::Image img;
    img.width = 2;
    img.height = 3;
    img.rgba = {255, 0, 0, 255, 255, 0, 0, 255,  //
                0, 255, 0, 255, 0, 255, 0, 255,  //
                0, 0, 200, 128, 0, 0, 200, 128};
    const std::vector<uint8_t> gl = fxhost::toGlPixels(img);
    const std::vector<uint8_t> want = {0, 0, 100, 128, 0, 0, 100, 128,  // 200 * 128 / 255 = 100.39
                                       0, 255, 0, 255, 0, 255, 0, 255,  //
                                       255, 0, 0, 255, 255, 0, 0, 255};
    EXPECT_EQ(gl, want);

    const fxhost::Image back = fxhost::fromGlPixels(gl.data(), 2, 3);
    EXPECT_EQ(back.width, 2);
    EXPECT_EQ(back.height, 3);
    // 100 * 255 / 128 = 199.2: the blue comes back as 199.
    const std::vector<uint8_t> restored = {255, 0, 0, 255, 255, 0, 0, 255,  //
                                           0, 255, 0, 255, 0, 255, 0, 255,  //
                                           0, 0, 199, 128, 0, 0, 199, 128};
    EXPECT_EQ(back.rgba, restored);
}

TEST(FxhostImage, FullyTransparentPixelsLoseTheirColour) {
    const uint8_t gl[4] = {40, 50, 60, 0};
    const fxhost::Image img = fxhost::fromGlPixels(gl, 1, 1);
    EXPECT_EQ(img.rgba, (std::vector<uint8_t>{0, 0, 0, 0}));
}

// A JPEG Huffman table holds at most 256 codes. Debian's stb_image writes
// past its 257-entry size table for a table that declares more, so the host
// refuses such a file before stb reads it; wherever the table stands.
TEST(FxhostImage, JpegHuffmanTableOfMoreThan256CodesIsRefused) {
    // One DHT table: class/id byte, 16 code counts, then one value per code.
    auto table = [](uint8_t countEach) {
        std::vector<uint8_t> t = {0x00};
        t.insert(t.end(), 16, countEach);
        t.insert(t.end(), size_t{16} * countEach, 0x01);
        return t;
    };
    auto dht = [](const std::vector<uint8_t>& tables) {
        const size_t length = tables.size() + 2;
        std::vector<uint8_t> m = {0xFF, 0xC4, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        m.insert(m.end(), tables.begin(), tables.end());
        return m;
    };
    auto concat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::vector<uint8_t> soi = {0xFF, 0xD8}, eoi = {0xFF, 0xD9};
    std::vector<uint8_t> twoTables = table(16);      // 256 codes: allowed
    const std::vector<uint8_t> tooMany = table(17);  // 272 codes
    twoTables.insert(twoTables.end(), tooMany.begin(), tooMany.end());
    const struct {
        const char* name;
        std::vector<uint8_t> file;
    } cases[] = {
        {"one table of 272 codes", concat({soi, dht(table(17)), eoi})},
        {"second table of the segment", concat({soi, dht(twoTables), eoi})},
        {"start of image after fill bytes", concat({{0xFF, 0xFF, 0xFF, 0xD8}, dht(table(17)), eoi})},
    };
    for (const auto& c : cases) {
        fxhost::Image img;
        std::string error;
        EXPECT_FALSE(fxhost::decodeImage(c.file.data(), c.file.size(), "bad.jpg", img, error)) << c.name;
        EXPECT_NE(error.find("Huffman"), std::string::npos) << c.name << ": " << error;
        int w = 0, h = 0;
        EXPECT_FALSE(fxhost::probeImage(c.file.data(), c.file.size(), "bad.jpg", w, h, error)) << c.name;
    }
    // 256 codes pass this check (stb then refuses the file for its missing frame header).
    const std::vector<uint8_t> full = concat({soi, dht(table(16)), eoi});
    fxhost::Image img;
    std::string error;
    EXPECT_FALSE(fxhost::decodeImage(full.data(), full.size(), "ok.jpg", img, error));
    EXPECT_EQ(error.find("Huffman"), std::string::npos) << error;
}

// stb sizes its PNG data buffer from the declared chunk length before it
// reads: a data chunk longer than the file is refused first, so a few bytes
// cannot ask for gigabytes.
TEST(FxhostImage, PngDataChunkLongerThanTheFileIsRefused) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A,  //
                                0,    0,   0,   13,  'I',  'H',  'D',  'R',  0,    0,    0,    7,    0,
                                0,    0,   5,   8,   6,    0,    0,    0,    0x89, 0x9A, 0xF6, 0xD8,  // IHDR CRC
                                0x40, 0,   0,   0,   'I',  'D',  'A',  'T',  0x78, 0x9C};             // declares 1 GiB
    fxhost::Image img;
    std::string error;
    EXPECT_FALSE(fxhost::decodeImage(png.data(), png.size(), "big.png", img, error));
    EXPECT_NE(error.find("corrupt PNG"), std::string::npos) << error;
}

}  // namespace
