// Everything the analysis thread owns for its whole life: the three networks
// (loaded on first use), the face anchors and the buffers of the
// post-processing. One frame at a time turns a read-back into a mask and a
// SubjectResult. No GL, no locks: the worker calls it outside the analyser's
// lock, on buffers only it touches.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "fx/effect.h"
#include "nn/neural_net.h"
#include "subject/postprocess.h"

namespace fx {

class FrameAnalysis {
public:
    static constexpr int32_t kWidth = kAnalysisWidth;
    static constexpr int32_t kWideHeight = kAnalysisWideHeight;      // landscape frames
    static constexpr int32_t kSquareHeight = kAnalysisSquareHeight;  // all others
    static constexpr int32_t kMaxPixels = kWidth * kSquareHeight;
    // Bytes of the 128 x 128 RGBA face crop that may follow the image.
    static constexpr size_t kFaceCropBytes = size_t{kFaceCropSize} * kFaceCropSize * 4;

    FrameAnalysis();

    // Analyses the image at the start of `framePixels` (width x height RGBA8,
    // rows bottom-up, then the face crop when `faceCrop`); `roi` is the frame
    // region the crop was taken from (x0, y0, w, h in uv). Leaves the mask to
    // publish in `maskBytes`. Throws on allocation failure and on a frame of a
    // size the analysis does not know; then the frame counts as not analysed
    // and the next one is not smoothed against it.
    SubjectResult analyse(int32_t width, int32_t height, bool faceCrop, const std::array<float, 4>& roi);

    // Exchanged with the analyser's hand-off and publication buffers, so the
    // two threads trade capacity instead of copying.
    std::vector<uint8_t> framePixels;
    std::vector<uint8_t> maskBytes;

    // Which person net ran last and whether the nets are loaded (for tests).
    bool wideLoaded() const { return wideNet.loaded(); }
    bool squareLoaded() const { return squareNet.loaded(); }
    bool faceLoaded() const { return faceNet.loaded(); }

private:
    FaceAnchors anchors;
    NeuralNet wideNet;
    NeuralNet squareNet;
    NeuralNet faceNet;
    std::vector<float> mask;          // this frame's probabilities, then smoothed; rows top-down
    std::vector<float> previousMask;  // the smoothed mask of the last analysed frame
    int32_t previousWidth = 0;
    int32_t previousHeight = 0;
    std::vector<int32_t> labels;
    std::vector<int32_t> fillStack;
};

}  // namespace fx
