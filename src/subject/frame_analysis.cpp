#include "subject/frame_analysis.h"

#include <algorithm>
#include <span>
#include <stdexcept>

#include "models/model_desc.h"
#include "subject/network_input.h"

namespace fx {

FrameAnalysis::FrameAnalysis() { buildFaceAnchors(anchors); }

SubjectResult FrameAnalysis::analyse(int32_t width, int32_t height, bool faceCrop,
                                     const std::array<float, 4>& roi) {
    if (width != kWidth || (height != kWideHeight && height != kSquareHeight))
        throw std::invalid_argument("analysis image of unknown size");
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    const size_t imageBytes = n * 4;
    if (framePixels.size() < imageBytes + (faceCrop ? kFaceCropBytes : 0))
        throw std::length_error("analysis read-back shorter than its image");

    // Sized for the larger geometry on first use, so switching between
    // landscape and portrait never reallocates.
    if (mask.capacity() < kMaxPixels) {
        mask.reserve(kMaxPixels);
        previousMask.reserve(kMaxPixels);
        labels.reserve(kMaxPixels);
        fillStack.reserve(kMaxPixels);
    }
    // The mask bytes trade buffers with the publication every frame; whichever
    // buffer comes back is sized for both geometries once.
    if (maskBytes.capacity() < kMaxPixels) maskBytes.reserve(kMaxPixels);
    mask.resize(n);
    labels.resize(n);
    fillStack.resize(n);
    maskBytes.resize(n);

    // Person segmenter: loaded on first use of its geometry only.
    const bool wide = height == kWideHeight;
    NeuralNet& net = wide ? wideNet : squareNet;
    if (!net.loaded()) net.load(wide ? kPersonModelWide : kPersonModelSquare);
    const std::span<float> picture(net.inputData(), n * 3);
    const std::span<const uint8_t> image(framePixels.data(), imageBytes);
    const int32_t lowAlpha = fillPersonInput(image, width, height, picture);
    net.run();
    std::copy_n(net.outputData(0), n, mask.begin());

    // Temporal smoothing only against a previous frame of the same geometry.
    float change = 0.0f;
    if (previousWidth == width && previousHeight == height && previousMask.size() == n)
        change = smoothMask(mask, previousMask);
    previousMask.assign(mask.begin(), mask.end());

    // The net's input still holds the 0-to-1 picture after the run.
    SubjectResult result = summarisePersonFrame({mask, picture, width, height, lowAlpha, change},
                                                labels, fillStack);

    if (result.hasPerson && faceCrop) {
        if (!faceNet.loaded()) faceNet.load(kFaceModel);
        const std::span<const uint8_t> crop(framePixels.data() + imageBytes, kFaceCropBytes);
        const size_t cropValues = size_t{kFaceCropSize} * kFaceCropSize * 3;
        fillFaceInput(crop, std::span<float>(faceNet.inputData(), cropValues));
        faceNet.run();
        const FaceDetection face = decodeFace(
            std::span<const float>(faceNet.outputData(0), size_t{kFaceAnchorCount} * kFaceRegressionStride),
            std::span<const float>(faceNet.outputData(1), size_t{kFaceAnchorCount}), anchors);
        applyFace(result, face, roi);
    }

    maskToBytes(mask, width, height, maskBytes);
    previousWidth = width;
    previousHeight = height;
    return result;
}

}  // namespace fx
