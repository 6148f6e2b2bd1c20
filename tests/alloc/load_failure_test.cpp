// A network load cut short by an allocation failure must leave the network
// not loaded, so that the next frame loads it again and analyses normally.
// The failing allocation is injected with test_allocator.h at points spread
// over the whole load.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "image_io.h"
#include "models/model_desc.h"
#include "nn/neural_net.h"
#include "subject/frame_analysis.h"
#include "support/analysis_readback.h"
#include "test_allocator.h"

namespace {

// 1-based positions spread over `total` allocations: both ends, the
// quarters, and their neighbours.
std::vector<long> spreadOver(long total) {
    std::vector<long> at;
    for (long n : {1L, 2L, total / 4, total / 2, total / 2 + 1, 3 * total / 4, total - 1, total})
        if (n >= 1 && n <= total && (at.empty() || at.back() < n)) at.push_back(n);
    return at;
}

std::vector<float> outputOf(fx::NeuralNet& net, const fx::ModelDesc& model) {
    const fx::TensorShape in = model.tensors[model.inputTensor];
    const size_t inCount = static_cast<size_t>(in.h) * in.w * in.c;
    for (size_t i = 0; i < inCount; ++i) net.inputData()[i] = static_cast<float>(i % 251) / 250.f;
    net.run();
    const fx::TensorShape out = model.tensors[model.outputTensor0];
    const float* y = net.outputData(0);
    return std::vector<float>(y, y + static_cast<size_t>(out.h) * out.w * out.c);
}

// What a net holds: live blocks and bytes on this thread.
struct Held {
    long blocks = 0;
    long bytes = 0;
};
Held heldNow() { return {testalloc::liveBlocksOnThisThread(), testalloc::liveBytesOnThisThread()}; }
Held heldSince(const Held& before) {
    const Held now = heldNow();
    return {now.blocks - before.blocks, now.bytes - before.bytes};
}

TEST(NetworkLoadFailure, LeavesTheNetNotLoadedAndTheNextLoadComplete) {
    const fx::ModelDesc& model = fx::kPersonModelWide;
    fx::NeuralNet reference;
    const long before = testalloc::ownAllocations();
    ASSERT_TRUE(reference.load(model));
    const long perLoad = testalloc::ownAllocations() - before;
    ASSERT_GT(perLoad, 10) << "the allocation counter does not see the load";
    const std::vector<float> expected = outputOf(reference, model);

    for (const bool reload : {false, true}) {
        // Counted for each start: a reload must make as many allocations as a
        // first load (it gives back every array of the earlier model first).
        const auto prepared = [&](fx::NeuralNet& net) {
            if (reload) net.load(fx::kFaceModel);
        };
        fx::NeuralNet counted;
        prepared(counted);
        const long start = testalloc::ownAllocations();
        counted.load(model);
        const long total = testalloc::ownAllocations() - start;

        for (const long n : spreadOver(total)) {
            fx::NeuralNet net;
            const Held empty = heldNow();
            prepared(net);
            testalloc::failNth(n);
            EXPECT_THROW(net.load(model), std::bad_alloc) << "allocation " << n << " of " << total;
            ASSERT_TRUE(testalloc::disarm());
            EXPECT_FALSE(net.loaded()) << "allocation " << n << " of " << total << (reload ? ", reload" : "");
            const Held kept = heldSince(empty);
            EXPECT_EQ(kept.blocks, 0) << "a failed load keeps memory; allocation " << n << " of " << total
                                      << (reload ? ", reload" : "");
            EXPECT_EQ(kept.bytes, 0) << "allocation " << n << " of " << total << (reload ? ", reload" : "");
            net.run();  // an empty net runs as nothing

            ASSERT_TRUE(net.load(model));
            const std::vector<float> got = outputOf(net, model);
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0)
                << "output after a failed load at allocation " << n;
        }
    }
}

// What a fresh net holds once it has loaded `model`.
Held heldByAFreshLoad(const fx::ModelDesc& model) {
    const Held before = heldNow();
    fx::NeuralNet net;
    EXPECT_TRUE(net.load(model));
    return heldSince(before);
}

// A net that loads a second model holds what a fresh net holds for it: the
// same blocks, and bytes within the allocator's placement slack of them. No
// array, arena or list of the earlier model survives, whatever their sizes
// (the depth network's arena is megabytes, the face network's much less).
TEST(NetworkReload, KeepsNothingOfTheEarlierModel) {
    const struct {
        const char* name;
        const fx::ModelDesc& earlier;
        const fx::ModelDesc& later;
    } cases[] = {
        {"depth, then face", fx::kDepthModel, fx::kFaceModel},
        {"person-wide, then person-square", fx::kPersonModelWide, fx::kPersonModelSquare},
        {"face, then face again", fx::kFaceModel, fx::kFaceModel},
        {"face, then depth", fx::kFaceModel, fx::kDepthModel},
    };
    // The process's one-time set-up (the kernel table of this CPU) is no net's.
    for (const auto& c : cases) heldByAFreshLoad(c.earlier);
    for (const auto& c : cases) {
        const Held fresh = heldByAFreshLoad(c.later);
        ASSERT_GT(fresh.blocks, 0) << "the allocation counts do not see the load";
        const Held before = heldNow();
        {
            fx::NeuralNet net;
            ASSERT_TRUE(net.load(c.earlier));
            ASSERT_TRUE(net.load(c.later));
            const Held reloaded = heldSince(before);
            EXPECT_EQ(reloaded.blocks, fresh.blocks) << c.name;
            EXPECT_LE(std::abs(reloaded.bytes - fresh.bytes), fresh.blocks * testalloc::kUsableSlack)
                << c.name << ": " << reloaded.bytes << " bytes after the reload, " << fresh.bytes << " fresh";
        }
        const Held after = heldSince(before);
        EXPECT_EQ(after.blocks, 0) << c.name << ": the net's destructor";
        EXPECT_EQ(after.bytes, 0) << c.name << ": the net's destructor";
    }
}

// The worker's view: a frame whose analysis throws is skipped, and the next
// frame of the same picture gives the mask a fresh analyser gives.
TEST(NetworkLoadFailure, NextFrameIsAnalysedWithTheRightMask) {
    fxhost::Image img;
    std::string error;
    ASSERT_TRUE(fxhost::loadImage(std::string(PINPRINT_MEDIA_DIR) + "/astronaut.png", img, error)) << error;
    constexpr int kW = fx::FrameAnalysis::kWidth;
    constexpr int kH = fx::FrameAnalysis::kWideHeight;
    const std::array<float, 4> roi = {0.f, 0.f, 1.f, 1.f};
    const std::vector<uint8_t> pixels = testenv::analysisReadBack(img, kW, kH, nullptr);

    const auto analyse = [&](fx::FrameAnalysis& analysis) {
        analysis.framePixels = pixels;
        return analysis.analyse(kW, kH, false, roi);
    };
    fx::FrameAnalysis fresh;
    const long before = testalloc::ownAllocations();
    const fx::SubjectResult expected = analyse(fresh);
    const long perFrame = testalloc::ownAllocations() - before;
    ASSERT_TRUE(expected.hasPerson);

    for (const long n : spreadOver(perFrame)) {
        fx::FrameAnalysis analysis;
        testalloc::failNth(n);
        bool threw = false;
        try {
            analyse(analysis);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        const bool failed = testalloc::disarm();
        EXPECT_TRUE(!failed || threw) << "allocation " << n << " of " << perFrame << " failed unseen";

        const fx::SubjectResult next = analyse(analysis);
        EXPECT_TRUE(analysis.wideLoaded()) << "allocation " << n;
        EXPECT_EQ(next.hasPerson, expected.hasPerson) << "allocation " << n;
        EXPECT_EQ(analysis.maskBytes, fresh.maskBytes) << "mask after a failure at allocation " << n << " of "
                                                       << perFrame;
    }
}

}  // namespace
