// The converter's own parts: checksum, and its reader on damaged TFLite files.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_tables.h"
#include "sha256.h"
#include "support/prerequisites.h"

namespace {

std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// FIPS 180-4 example digests, including a message whose padding spills into a
// second block.
TEST(Sha256, MatchesPublishedDigests) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(modelgen::sha256Hex(bytesOf(c.message)), c.digest) << "message of " << c.message.size() << " bytes";
    }
}

std::vector<uint8_t> readFaceFile() {
    const std::string path =
        std::string(PINPRINT_NODE_MODULES) + "/@mediapipe/face_detection/face_detection_short_range.tflite";
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A damaged file must end in a refusal (std::runtime_error) or in tables that
// differ from the plan, never in a read outside the file (run under ASan).
TEST(TfliteImport, DamagedFilesAreRefusedCleanly) {
    const std::vector<uint8_t> good = readFaceFile();
    if (good.empty()) SKIP_OR_FAIL_IN_CI() << "node_modules absent: run `npm ci` at the repository root";
    const modelgen::ModelTables plan = modelgen::planFaceModel();
    ASSERT_EQ(modelgen::compareTables(plan, modelgen::importTflite(good)), "");

    auto tryImport = [&](const std::vector<uint8_t>& file, const std::string& what) {
        try {
            const modelgen::ModelTables t = modelgen::importTflite(file);
            (void)modelgen::compareTables(plan, t);
        } catch (const std::runtime_error&) {
            // refused: fine
        } catch (const std::exception& e) {
            ADD_FAILURE() << what << ": unexpected " << e.what();
        }
    };
    for (size_t len : {size_t{0}, size_t{3}, size_t{8}, size_t{64}, good.size() / 2, good.size() - 1}) {
        tryImport(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len)),
                  "truncated to " + std::to_string(len));
    }
    // Flips in the leading structure (offsets, vtables, shapes), where most
    // bytes are metadata rather than weight data.
    const uint32_t seed = 20261213;
    std::mt19937 rng(seed);
    const size_t span = std::min<size_t>(good.size(), 4096);
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<uint8_t> bad = good;
        const size_t at = rng() % span;
        bad[at] = static_cast<uint8_t>(rng());
        tryImport(bad, "seed " + std::to_string(seed) + " trial " + std::to_string(trial) + " byte " + std::to_string(at));
    }
}

}  // namespace
