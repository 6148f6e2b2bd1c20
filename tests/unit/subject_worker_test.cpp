// The analysis worker: one frame through the real networks and the
// post-processing (FrameAnalysis), and the thread protocol of fx::Subject
// (hand-off, publication, stop, failure). No GL: the worker never touches it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "image_io.h"
#include "models/model_desc.h"
#include "nn/neural_net.h"
#include "plugin/log_queue.h"
#include "subject/frame_analysis.h"
#include "subject/postprocess.h"
#include "subject/subject.h"
#include "support/analysis_readback.h"
#include "support/wait.h"

namespace {

constexpr int kW = fx::FrameAnalysis::kWidth;
constexpr int kWide = fx::FrameAnalysis::kWideHeight;
constexpr int kSquare = fx::FrameAnalysis::kSquareHeight;
constexpr std::array<float, 4> kRoi = {0.35f, 0.55f, 0.3f, 0.3f};

// A read-back of a uniform colour: RGBA8, rows bottom-up, optional crop.
std::vector<uint8_t> uniformReadBack(int height, uint8_t grey, uint8_t alpha, bool crop = false) {
    const size_t bytes = size_t{kW} * height * 4 + (crop ? fx::FrameAnalysis::kFaceCropBytes : 0);
    std::vector<uint8_t> px(bytes);
    for (size_t i = 0; i < bytes; i += 4) {
        px[i] = px[i + 1] = px[i + 2] = grey;
        px[i + 3] = alpha;
    }
    return px;
}

const fxhost::Image& astronaut() {
    static const fxhost::Image img = [] {
        fxhost::Image loaded;
        std::string error;
        const std::string path = std::string(PINPRINT_MEDIA_DIR) + "/astronaut.png";
        if (!fxhost::loadImage(path, loaded, error)) ADD_FAILURE() << path << ": " << error;
        return loaded;
    }();
    return img;
}

// The whole photograph squeezed to the analysis size, optionally followed by
// a 128 x 128 crop of the region `roi` (frame uv, y up).
std::vector<uint8_t> photoReadBack(int height, const std::array<float, 4>* roi = nullptr) {
    const fxhost::Image& img = astronaut();
    if (img.rgba.empty()) return uniformReadBack(height, 128, 255, roi != nullptr);  // already reported
    return testenv::analysisReadBack(img, kW, height, roi);
}

fx::SubjectResult analyse(fx::FrameAnalysis& a, std::vector<uint8_t> pixels, int height, bool crop = false,
                          const std::array<float, 4>& roi = kRoi) {
    a.framePixels = std::move(pixels);
    return a.analyse(kW, height, crop, roi);
}

// ---- one frame ---------------------------------------------------------------

TEST(SubjectFrameAnalysis, MaskIsTheSegmenterOutputTurnedBottomUp) {
    // Reference: the segmenter run directly on the picture read top-down,
    // channels scaled here by 1/255; the analysis must give the same mask with
    // its rows turned back to the read-back's bottom-up order.
    const std::vector<uint8_t> readBack = photoReadBack(kWide);
    fx::NeuralNet reference;
    reference.load(fx::kPersonModelWide);
    float* in = reference.inputData();
    for (int r = 0; r < kWide; ++r)
        for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c)
                in[(r * kW + x) * 3 + c] =
                    static_cast<float>(readBack[static_cast<size_t>(((kWide - 1 - r) * kW + x) * 4 + c)]) / 255.0f;
    reference.run();
    const float* out = reference.outputData(0);

    fx::FrameAnalysis a;
    const fx::SubjectResult res = analyse(a, readBack, kWide);
    ASSERT_EQ(a.maskBytes.size(), size_t{kW} * kWide);
    int person = 0, background = 0;
    for (int r = 0; r < kWide; ++r)
        for (int x = 0; x < kW; ++x) {
            const double m = std::clamp(static_cast<double>(out[r * kW + x]), 0.0, 1.0);
            const int expected = static_cast<int>(std::lround(m * 255.0));
            const int got = a.maskBytes[static_cast<size_t>((kWide - 1 - r) * kW + x)];
            ASSERT_LE(std::abs(got - expected), 1) << "network row " << r << " column " << x;
            (expected >= 128 ? person : background)++;
        }
    // The photograph shows one person in front of a background.
    EXPECT_GT(person, kW * kWide / 10);
    EXPECT_GT(background, kW * kWide / 10);
    EXPECT_TRUE(res.hasPerson);
    EXPECT_FALSE(res.hasAlpha);
    EXPECT_EQ(res.maskChange, 0.0f);  // first frame: not smoothed
    EXPECT_NEAR(res.coverage, static_cast<double>(person) / (kW * kWide), 0.01);
    EXPECT_LT(res.box[0], res.box[2]);
    EXPECT_LT(res.box[1], res.box[3]);
    EXPECT_GE(res.head[0], res.box[0]);
    EXPECT_LE(res.head[0], res.box[2]);
    EXPECT_GE(res.head[1], res.box[1]);
    EXPECT_LE(res.head[1], res.box[3]);
}

TEST(SubjectFrameAnalysis, GeometriesLoadOnFirstUseAndASwitchRestartsSmoothing) {
    fx::FrameAnalysis a;
    EXPECT_FALSE(a.wideLoaded());
    EXPECT_FALSE(a.squareLoaded());

    struct Step { const char* name; int height; bool photo; bool changeIsZero; bool wide, square; };
    const Step steps[] = {
        {"first wide frame", kWide, true, true, true, false},
        {"same size, picture changed", kWide, false, false, true, false},
        {"switch to square", kSquare, true, true, true, true},
        {"back to wide", kWide, true, true, true, true},
    };
    for (const Step& s : steps) {
        const fx::SubjectResult res =
            analyse(a, s.photo ? photoReadBack(s.height) : uniformReadBack(s.height, 0, 255), s.height);
        EXPECT_EQ(res.maskChange == 0.0f, s.changeIsZero) << s.name << ": maskChange " << res.maskChange;
        EXPECT_EQ(a.wideLoaded(), s.wide) << s.name;
        EXPECT_EQ(a.squareLoaded(), s.square) << s.name;
        EXPECT_EQ(a.maskBytes.size(), size_t{kW} * static_cast<size_t>(s.height)) << s.name;
        EXPECT_FALSE(a.faceLoaded()) << s.name;
    }
}

TEST(SubjectFrameAnalysis, AlphaIsCountedButNeverFed) {
    // The same (black) colour once opaque, once fully transparent: identical
    // masks, and only the transparent one is a cut-out (all n pixels low).
    fx::FrameAnalysis opaque, clear;
    const fx::SubjectResult a = analyse(opaque, uniformReadBack(kSquare, 0, 255), kSquare);
    const fx::SubjectResult b = analyse(clear, uniformReadBack(kSquare, 0, 0), kSquare);
    EXPECT_FALSE(a.hasAlpha);
    EXPECT_TRUE(b.hasAlpha);
    EXPECT_EQ(opaque.maskBytes, clear.maskBytes);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(b.frameLuma[i], 0.0078125f);
}

TEST(SubjectFrameAnalysis, FaceDetectorRunsOnlyWithAPersonAndACrop) {
    {
        fx::FrameAnalysis a;
        const fx::SubjectResult res = analyse(a, uniformReadBack(kWide, 0, 255, true), kWide, true);
        EXPECT_FALSE(res.hasPerson);
        EXPECT_FALSE(a.faceLoaded()) << "no person: no face detector";
        EXPECT_FALSE(res.hasFace);
    }
    {
        // A crop around the astronaut's face (upper middle of the picture).
        const std::array<float, 4> roi = {0.3f, 0.45f, 0.4f, 0.45f};
        fx::FrameAnalysis a;
        const fx::SubjectResult res = analyse(a, photoReadBack(kSquare, &roi), kSquare, true, roi);
        ASSERT_TRUE(res.hasPerson);
        EXPECT_TRUE(a.faceLoaded());
        ASSERT_TRUE(res.hasFace);
        EXPECT_GT(res.faceScore, 0.5f);
        // The face lies inside the crop region, in frame uv.
        EXPECT_GE(res.face[0], roi[0] - 0.02f);
        EXPECT_LE(res.face[2], roi[0] + roi[2] + 0.02f);
        EXPECT_GE(res.face[1], roi[1] - 0.02f);
        EXPECT_LE(res.face[3], roi[1] + roi[3] + 0.02f);
        EXPECT_LT(res.face[0], res.face[2]);
        EXPECT_LT(res.face[1], res.face[3]);
    }
}

TEST(SubjectFrameAnalysis, RejectsUnknownSizesAndShortReadBacks) {
    fx::FrameAnalysis a;
    a.framePixels.assign(size_t{kW} * kSquare * 4, 0);
    EXPECT_ANY_THROW(a.analyse(100, 100, false, kRoi));
    EXPECT_ANY_THROW(a.analyse(kW, 200, false, kRoi));
    EXPECT_ANY_THROW(a.analyse(kW, kSquare, true, kRoi));  // crop promised, not there
    a.framePixels.resize(100);
    EXPECT_ANY_THROW(a.analyse(kW, kWide, false, kRoi));
    EXPECT_FALSE(a.wideLoaded());
    EXPECT_FALSE(a.squareLoaded());
}

// ---- the thread ----------------------------------------------------------------

std::vector<std::string> logged;
void collectLog(const char* line) { logged.emplace_back(line); }

// Waits (bounded) until the worker has taken the pending frame and finished.
bool waitIdle(fx::Subject& s) {
    return testenv::waitUntil(
        "the worker to take the pending frame and finish", [&] { return s.workerIdle(); },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
}

struct Published {
    bool fresh = false;
    fx::SubjectResult result;
    std::vector<uint8_t> mask;
    int width = 0, height = 0;
};

Published take(fx::Subject& s, uint64_t& serial) {
    Published p;
    p.fresh = s.takePublished(serial, p.result, [&](const uint8_t* bytes, int32_t w, int32_t h) {
        p.mask.assign(bytes, bytes + static_cast<size_t>(w) * static_cast<size_t>(h));
        p.width = w;
        p.height = h;
    });
    return p;
}

TEST(SubjectWorker, StopWithoutAThreadOnlyClearsTheFlags) {
    fx::Subject s;
    EXPECT_FALSE(s.workerRunning());
    s.stopWorker();
    s.stopWorker();
    EXPECT_FALSE(s.workerRunning());
    EXPECT_TRUE(s.workerIdle());
}

TEST(SubjectWorker, HandedFrameIsAnalysedPublishedAndTakenOnce) {
    fx::Subject s;
    s.startWorker();
    ASSERT_TRUE(s.workerRunning());
    uint64_t serial = 0;
    EXPECT_FALSE(take(s, serial).fresh);

    // A person moves the next face crop; the frame aspect comes from the
    // submission that preceded the hand-off.
    EXPECT_TRUE(s.prepareSubmission(2.0f));
    const std::vector<uint8_t> photo = photoReadBack(kWide);
    s.handOver(photo, kW, kWide, false, kRoi);
    EXPECT_FALSE(s.prepareSubmission(2.0f)) << "a pending frame blocks the next submission";
    ASSERT_TRUE(waitIdle(s));
    const Published p = take(s, serial);
    ASSERT_TRUE(p.fresh);
    EXPECT_EQ(serial, 1u);
    EXPECT_EQ(p.width, kW);
    EXPECT_EQ(p.height, kWide);
    EXPECT_EQ(p.mask.size(), size_t{kW} * kWide);
    ASSERT_TRUE(p.result.hasPerson);
    const std::array<float, 4> expectedRoi = fx::nextFaceRoi(p.result, 2.0f);
    EXPECT_EQ(s.nextFaceRegion(), expectedRoi);
    EXPECT_FALSE(take(s, serial).fresh) << "a result is taken over once";

    // A frame without a person leaves the crop region where it was.
    s.handOver(uniformReadBack(kWide, 0, 255), kW, kWide, false, kRoi);
    ASSERT_TRUE(waitIdle(s));
    const Published q = take(s, serial);
    ASSERT_TRUE(q.fresh);
    EXPECT_EQ(serial, 2u);
    EXPECT_FALSE(q.result.hasPerson);
    EXPECT_EQ(s.nextFaceRegion(), expectedRoi);

    s.stopWorker();
    EXPECT_FALSE(s.workerRunning());
}

TEST(SubjectWorker, StopDuringAnalysisPublishesThatFrameFirst) {
    fx::Subject s;
    s.startWorker();
    s.handOver(uniformReadBack(kWide, 40, 255), kW, kWide, false, kRoi);
    // Once the worker has taken the frame it is analysing (the first frame
    // also loads the network, which takes a while).
    for (testenv::Wait wait("the worker to take the frame"); s.frameWaiting() && wait.more();)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(s.frameWaiting());
    s.stopWorker();
    EXPECT_FALSE(s.workerRunning());
    uint64_t serial = 0;
    EXPECT_TRUE(take(s, serial).fresh);
    EXPECT_EQ(serial, 1u);

    // A new thread after the stop starts afresh and serves frames again.
    s.startWorker();
    s.handOver(uniformReadBack(kWide, 40, 255), kW, kWide, false, kRoi);
    ASSERT_TRUE(waitIdle(s));
    const Published p = take(s, serial);
    EXPECT_TRUE(p.fresh);
    EXPECT_EQ(p.result.maskChange, 0.0f) << "a fresh thread has no previous mask";
}

TEST(SubjectWorker, StopDiscardsAFrameNotYetTaken) {
    fx::Subject s;
    // No thread: the frame stays pending until the stop discards it.
    s.handOver(uniformReadBack(kWide, 0, 255), kW, kWide, false, kRoi);
    EXPECT_TRUE(s.frameWaiting());
    EXPECT_FALSE(s.workerIdle());
    s.stopWorker();
    EXPECT_FALSE(s.frameWaiting());
    EXPECT_TRUE(s.workerIdle());
    uint64_t serial = 0;
    EXPECT_FALSE(take(s, serial).fresh);
}

TEST(SubjectWorker, FailedFramesPublishNothingAndAreReportedOncePerProcess) {
    logged.clear();
    fx::processLog().setCallback(collectLog);
    fx::flushLog();  // this thread is the one that delivers
    fx::Subject::forgetSkippedFrameReport();  // as in a fresh process (a repeated run)
    fx::Subject s;
    s.startWorker();
    uint64_t serial = 0;
    // Read-backs the analysis cannot take (too short for their size).
    for (int i = 0; i < 3; ++i) {
        s.handOver(std::vector<uint8_t>(64, 0), kW, kWide, false, kRoi);
        ASSERT_TRUE(waitIdle(s));
        EXPECT_FALSE(take(s, serial).fresh) << "failed frame " << i;
    }
    fx::flushLog();
    // The report is once per process: three failed frames, one line.
    EXPECT_EQ(logged, std::vector<std::string>{"analysis frame skipped (exception)"});

    // The worker goes on with the next good frame.
    s.handOver(uniformReadBack(kWide, 0, 255), kW, kWide, false, kRoi);
    ASSERT_TRUE(waitIdle(s));
    EXPECT_TRUE(take(s, serial).fresh);
    EXPECT_EQ(serial, 1u);
    s.stopWorker();
    fx::flushLog();
    EXPECT_LE(logged.size(), 1u);
    fx::processLog().setCallback(nullptr);
}

TEST(SubjectWorker, DestructionStopsARunningWorker) {
    auto s = std::make_unique<fx::Subject>();
    s->startWorker();
    s->handOver(uniformReadBack(kWide, 0, 255), kW, kWide, false, kRoi);
    s.reset();  // joins; must neither hang nor terminate
    SUCCEED();
}

}  // namespace
