// Post-processing of the person segmenter's and the face detector's outputs
// into the analyser's published record. Pure arithmetic: no GL, no threads, no
// allocation. Every function works on caller-owned storage, so the analysis
// worker sizes its buffers once and reuses them frame after frame.
//
// Coordinates: inside the analysis image, x is the pixel column (0 at the
// left) and y the pixel row (0 at the top, as the networks see the picture).
// Every position that leaves this file is frame uv, origin lower left, y up.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace fx {

struct SubjectResult;

// The analysis image: the frame downsampled for the person segmenter, 256
// wide and 144 high for landscape frames, 256 high for all others.
inline constexpr int32_t kAnalysisWidth = 256;
inline constexpr int32_t kAnalysisWideHeight = 144;
inline constexpr int32_t kAnalysisSquareHeight = 256;

// A pixel belongs to the person when its smoothed probability is at least this.
inline constexpr float kPersonThreshold = 0.5f;

// ---- temporal mask smoothing ----------------------------------------------

// Blends this frame's probabilities (in place) towards the previous frame's
// smoothed mask of the same size. A confident pixel follows the network at
// once; an undecided one (near 0.5) moves only 35 % of the way per frame.
// Returns the mean absolute difference between the new and previous values
// (summed in pixel order in single precision, then divided by the count).
float smoothMask(std::span<float> mask, std::span<const float> previous);

// ---- largest 4-connected region -------------------------------------------

struct MaskRegion {
    int32_t label = 0;  // 0: no region at all
    int32_t count = 0;  // pixels
    // Inclusive bounds in pixels; meaningful only when count > 0.
    int32_t minx = 0, maxx = -1, miny = 0, maxy = -1;
};

// Labels the person pixels of a width x height mask into 4-connected regions
// (labels from 1 in order of discovery, 0 = not a person pixel) and returns the
// largest. Pixels are visited in row-major order and each region is flooded
// with a last-in-first-out stack; of regions of equal size the first one found
// wins. `labels` and `stack` must hold width * height entries each.
MaskRegion findLargestRegion(std::span<const float> mask, int width, int height,
                             std::span<int32_t> labels, std::span<int32_t> stack);

// ---- presence, cut-out, coverage -------------------------------------------

// A region counts as a person when it is larger than 1/400 of the image
// (integer division: more than 92 pixels at 256 x 144, 163 at 256 x 256).
bool isPersonPresent(int32_t regionPixels, int32_t imagePixels);

// The input carries a cut-out when more than 1/200 of the analysis pixels have
// an alpha byte below kLowAlphaByte (184 pixels at 256 x 144, 327 at 256 x 256).
inline constexpr uint8_t kLowAlphaByte = 128;
bool hasCutOut(int32_t lowAlphaPixels, int32_t imagePixels);

// Fraction of the image covered by person pixels.
float coverageFraction(int32_t personPixels, int32_t imagePixels);

// ---- luma statistics --------------------------------------------------------

inline constexpr int kLumaBins = 64;

struct LumaHistograms {
    std::array<int32_t, kLumaBins> all{};
    std::array<int32_t, kLumaBins> person{};
    int32_t personPixels = 0;
};

// Histograms of Rec. 709 luma over the picture as fed to the segmenter:
// `rgb` holds 3 floats (0 to 1) per pixel in the same pixel order as `mask`.
// Counts every pixel in `all` and the person pixels in `person`.
void accumulateLuma(std::span<const float> rgb, std::span<const float> mask, LumaHistograms& out);

// The luma level at fraction q of a histogram holding `total` pixels: the
// centre of the first bin at which the running count reaches
// max(1, trunc(total * q)); 1.0 when no bin does.
float lumaPoint(const std::array<int32_t, kLumaBins>& histogram, int32_t total, float q);

// The 10 %, 50 % and 90 % points.
std::array<float, 3> lumaPoints(const std::array<int32_t, kLumaBins>& histogram, int32_t total);

// ---- person box and head -----------------------------------------------------

// The region's bounds as a box of whole pixels: x0, y0, x1, y1 in frame uv
// (y0 is the lower edge).
std::array<float, 4> personBox(const MaskRegion& region, int width, int height);

// A circle about 1.1 radii below the top of the region, on the mean column of
// its topmost rows: centre x, y in frame uv and radius in units of the frame
// height. `labels` are those filled by findLargestRegion for this region.
std::array<float, 3> estimateHead(const MaskRegion& region, std::span<const int32_t> labels,
                                  int width, int height);

// ---- face detector ------------------------------------------------------------

inline constexpr int kFaceAnchorCount = 896;
inline constexpr int kFaceCropSize = 128;       // the detector's input side, pixels
inline constexpr int kFaceRegressionStride = 16;  // floats per detection entry

struct FaceAnchor {
    float x = 0.0f;  // crop units, 0 to 1, left to right
    float y = 0.0f;  // crop units, 0 to 1, top to bottom
};
using FaceAnchors = std::array<FaceAnchor, kFaceAnchorCount>;

// Anchor centres of the detector's two output grids: 16 x 16 cells with two
// entries each, then 8 x 8 cells with six entries each; rows outermost.
void buildFaceAnchors(FaceAnchors& anchors);

struct FaceDetection {
    bool found = false;
    float score = 0.0f;  // probability of the chosen entry
    // Box in crop units, y down.
    float left = 0.0f, top = 0.0f, right = 0.0f, bottom = 0.0f;
};

// Chooses the single most probable entry with probability above 0.5 (the
// lowest entry among equals) and decodes its box against its anchor.
// `regressions` holds kFaceRegressionStride floats per entry, `logits` one.
FaceDetection decodeFace(std::span<const float> regressions, std::span<const float> logits,
                         const FaceAnchors& anchors);

// Maps a detection from crop units into frame uv: x0, y0, x1, y1, y up.
// `roi` is the crop region in frame uv (x0, y0, w, h) the crop was taken from.
std::array<float, 4> faceBoxInFrame(const FaceDetection& face, const std::array<float, 4>& roi);

// ---- next face-crop region -------------------------------------------------------

// Square region in pixels, 4.2 head radii (about 2.1 face heights) across,
// centred on the face when there is one, else on the head; x0, y0, w, h in
// frame uv. Not clipped to the frame. `frameAspect` is width / height.
std::array<float, 4> nextFaceRoi(const SubjectResult& result, float frameAspect);

// ---- mask bytes for upload -----------------------------------------------------------

// Probabilities (rows top-down) to bytes with rows bottom-up, as a texture
// upload expects them: clamp to 0..1, times 255, rounded half away from zero.
// A NaN probability counts as 0.
void maskToBytes(std::span<const float> mask, int width, int height, std::span<uint8_t> bytes);

// ---- the whole frame ---------------------------------------------------------------

// One analysed frame after the segmenter has run, in network order (row 0 at
// the top). The mask is already smoothed over time.
struct PersonFrame {
    std::span<const float> mask;  // width * height probabilities
    std::span<const float> rgb;   // width * height * 3 picture values, 0 to 1
    int width = 0;
    int height = 0;
    int32_t lowAlphaPixels = 0;   // analysis pixels with alpha below kLowAlphaByte
    float maskChange = 0.0f;      // from smoothMask, 0 when not smoothed
};

// Everything of the record that the mask and the picture decide: presence,
// box, head, coverage, cut-out, mask change and both luma triples. The face
// fields stay at their no-face values (see applyFace). Without a person, box
// and head keep the record's defaults. `labels` and `stack` hold
// width * height entries each and are overwritten.
SubjectResult summarisePersonFrame(const PersonFrame& frame, std::span<int32_t> labels,
                                   std::span<int32_t> stack);

// Stores a decoded detection into the record: face box in frame uv, score and
// presence; the no-face values when nothing was found.
void applyFace(SubjectResult& result, const FaceDetection& face, const std::array<float, 4>& roi);

// ---- smoothing over time (rendering thread) ------------------------------------------

// Moves the record's positions towards `latest` with k1 = 1 - exp(-14 dt)
// (settling in about 71 ms) and its luma points with k2 = 1 - exp(-3 dt)
// (about 0.33 s), independent of the frame rate. `dt` in seconds; a negative
// or NaN dt counts as 0. A face box is taken over at once the first time a
// face appears and keeps its values while no face is seen.
void smoothResultOverTime(SubjectResult& result, const SubjectResult& latest, double dt);

}  // namespace fx
