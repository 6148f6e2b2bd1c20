// One analysed frame of the subject worker, and the post-processing alone, on
// a real photograph at both analysis geometries. Reported as medians:
//   pinprint_bench_subject --benchmark_repetitions=15 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "image_io.h"
#include "subject/frame_analysis.h"
#include "subject/postprocess.h"
#include "support/analysis_readback.h"

namespace {

constexpr int kW = fx::FrameAnalysis::kWidth;
constexpr std::array<float, 4> kRoi = {0.3f, 0.45f, 0.4f, 0.45f};

// The photograph as a read-back with a crop around the face.
std::vector<uint8_t> readBack(int height) {
    fxhost::Image img;
    std::string error;
    if (!fxhost::loadImage(std::string(PINPRINT_MEDIA_DIR) + "/astronaut.png", img, error)) return {};
    return testenv::analysisReadBack(img, kW, height, &kRoi);
}

// Segmenter, post-processing and (with crop) the face detector: the worker's
// cost per handed-over frame.
void analyseFrame(benchmark::State& state, int height, bool faceCrop) {
    const std::vector<uint8_t> pixels = readBack(height);
    if (pixels.empty()) {
        state.SkipWithError("photograph not found");
        return;
    }
    fx::FrameAnalysis analysis;
    std::vector<uint8_t> handoff = pixels;
    for (auto _ : state) {
        handoff.assign(pixels.begin(), pixels.end());
        analysis.framePixels.swap(handoff);
        benchmark::DoNotOptimize(analysis.analyse(kW, height, faceCrop, kRoi));
    }
}

// Post-processing alone on the segmenter's mask of the photograph: smoothing,
// regions, luma, box and head, mask bytes.
void postprocess(benchmark::State& state, int height) {
    const std::vector<uint8_t> pixels = readBack(height);
    if (pixels.empty()) {
        state.SkipWithError("photograph not found");
        return;
    }
    const size_t n = size_t{kW} * static_cast<size_t>(height);
    // The mask: the photograph's segmentation, via one analysed frame.
    fx::FrameAnalysis analysis;
    analysis.framePixels = pixels;
    analysis.analyse(kW, height, false, kRoi);
    std::vector<float> mask(n), previous(n), working(n), rgb(n * 3);
    for (size_t i = 0; i < n; ++i) {
        const size_t row = i / kW, col = i % kW;
        mask[i] = analysis.maskBytes[(static_cast<size_t>(height) - 1 - row) * kW + col] / 255.0f;
        previous[i] = mask[i] * 0.9f;
        for (size_t c = 0; c < 3; ++c)
            rgb[i * 3 + c] = pixels[((static_cast<size_t>(height) - 1 - row) * kW + col) * 4 + c] / 255.0f;
    }
    std::vector<int32_t> labels(n), stack(n);
    std::vector<uint8_t> bytes(n);
    for (auto _ : state) {
        working = mask;
        const float change = fx::smoothMask(working, previous);
        const fx::SubjectResult r =
            fx::summarisePersonFrame({working, rgb, kW, height, 0, change}, labels, stack);
        fx::maskToBytes(working, kW, height, bytes);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(bytes.data());
    }
}

BENCHMARK_CAPTURE(analyseFrame, wide, fx::FrameAnalysis::kWideHeight, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(analyseFrame, square, fx::FrameAnalysis::kSquareHeight, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(analyseFrame, square_face, fx::FrameAnalysis::kSquareHeight, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(postprocess, wide, fx::FrameAnalysis::kWideHeight)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(postprocess, square, fx::FrameAnalysis::kSquareHeight)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
