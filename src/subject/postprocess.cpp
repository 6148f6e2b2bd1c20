/*
 * Reduces the segmenter's mask and the detector's raw outputs to a few numbers per frame: a box, a
 * head circle, a face box and luma levels. summarisePersonFrame drives the mask side: it floods
 * the mask into labelled regions, builds the histograms, then derives box and head from the
 * largest region, reading the labels that the flood left behind. The face side runs decodeFace on
 * anchors built beforehand by buildFaceAnchors, applyFace stores the outcome, and nextFaceRoi
 * turns the finished record into the following crop. Nothing is kept between calls; the previous
 * mask, labels and stack all come from the caller.
 */
#include "subject/postprocess.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "fx/effect.h"

namespace fx {

namespace {

// Smoothing gain: k = |2c - 1| * kConfidenceGain + kMinimumGain, so a pixel the
// network is sure about (c = 0 or 1) takes the new value outright.
constexpr float kConfidenceGain = 0.65f;
// The two gains add up to 1, so for c in 0 to 1 the blend factor stays within 0.35 to 1 and cannot
// overshoot. c = 0.9 gives 0.8 * 0.65 + 0.35 = 0.87.
constexpr float kMinimumGain = 0.35f;

// Presence and cut-out limits as divisors of the pixel count.
constexpr int32_t kPersonPixelDivisor = 400;
constexpr int32_t kCutOutPixelDivisor = 200;

// Rec. 709 luma weights, summed in this order.
constexpr float kLumaR = 0.2126f;
constexpr float kLumaG = 0.7152f;
constexpr float kLumaB = 0.0722f;
constexpr std::array<float, 3> kLumaFractions = {0.1f, 0.5f, 0.9f};

// Head band: the top rows of the region in which the head is looked for, as a
// fraction of the region's height (smaller for portrait analysis, whose rows
// are shorter relative to the person) plus a fixed two rows.
constexpr float kHeadBandLandscape = 0.1f;
constexpr float kHeadBandPortrait = 0.08f;
constexpr int32_t kHeadBandExtraRows = 2;
constexpr int32_t kHeadBandMinRows = 2;
constexpr float kHeadRadiusOfHeight = 0.09f;   // radius as a fraction of the region height
constexpr float kHeadRadiusOfWidth = 0.5f;     // ...or half the widest band row
constexpr float kHeadMinRadius = 1.5f;         // pixels
constexpr float kHeadOffsetRadii = 1.1f;       // centre below the region top, in radii
// Equals 1.1 * 1.5, so the offset does not jump where the radius reaches its minimum.
constexpr float kHeadMinOffset = 1.65f;        // pixels, used with the minimum radius

// Face decoding.
constexpr float kFaceLogitLimit = 100.0f;
constexpr float kFaceMinProbability = 0.5f;
constexpr float kCropPixel = 1.0f / static_cast<float>(kFaceCropSize);  // 0.0078125
constexpr int kFineGrid = 16;
constexpr int kFineAnchorsPerCell = 2;
constexpr int kCoarseGrid = 8;
constexpr int kCoarseAnchorsPerCell = 6;
// 16 * 16 * 2 + 8 * 8 * 6 = 512 + 384 = 896.
static_assert(kFineGrid * kFineGrid * kFineAnchorsPerCell +
                      kCoarseGrid * kCoarseGrid * kCoarseAnchorsPerCell ==
                  kFaceAnchorCount,
              "anchor grids must cover every detection entry");

// Next crop: side in units of the frame height, from the head radius.
constexpr float kCropRadii = 4.2f;
constexpr float kCropMinSide = 0.06f;
constexpr float kCropMaxSide = 1.0f;
constexpr float kMinFrameAspect = 0.1f;

// Rates of the smoothing over time, per second.
constexpr double kPositionRate = 14.0;
constexpr double kLumaRate = 3.0;

// A NaN probability fails the comparison and so counts as background.
bool isPersonPixel(float probability) { return probability >= kPersonThreshold; }

int lumaBin(float luma) {
    const float scaled = luma * static_cast<float>(kLumaBins);
    // Written so that a NaN lands in bin 0 instead of reaching the conversion.
    if (!(scaled > 0.0f)) return 0;
    // Luma 1.0 scales to 64, one past the last bin; the cap also keeps larger values out of the
    // integer conversion.
    if (scaled >= static_cast<float>(kLumaBins - 1)) return kLumaBins - 1;
    return static_cast<int>(scaled);
}

// 1 / (1 + e^-s) with the exponential formed in double precision and rounded to
// float. e^100 exceeds the float range: it then counts as infinity (p = 0)
// rather than going through an out-of-range conversion.
float logistic(float logit) {
    const double e = std::exp(-static_cast<double>(logit));
    const float ef = e > static_cast<double>(std::numeric_limits<float>::max())
                         ? std::numeric_limits<float>::infinity()
                         : static_cast<float>(e);
    return 1.0f / (1.0f + ef);
}

// Writes one grid of cell centres, repeating each for all entries of its cell. `next` carries on
// from the caller's position, so a second call appends. On the 16-cell grid the first centre is
// 0.5 / 16 = 0.03125.
void addGrid(FaceAnchors& anchors, int& next, int grid, int perCell) {
    for (int j = 0; j < grid; ++j) {
        for (int i = 0; i < grid; ++i) {
            const FaceAnchor a{(static_cast<float>(i) + 0.5f) / static_cast<float>(grid),
                               (static_cast<float>(j) + 0.5f) / static_cast<float>(grid)};
            for (int k = 0; k < perCell; ++k) anchors[static_cast<size_t>(next++)] = a;
        }
    }
}

}  // namespace

float smoothMask(std::span<float> mask, std::span<const float> previous) {
    assert(previous.size() == mask.size());
    if (mask.empty()) return 0.0f;
    float change = 0.0f;
    for (size_t i = 0; i < mask.size(); ++i) {
        const float c = mask[i];
        const float p = previous[i];
        // c = 0.5 with p = 1 gives k = 0.35 and a stored value of 0.825. The change still grows by
        // the full 0.5, because it compares the network's value, not the blended one, with the
        // past.
        const float k = std::fabs(2.0f * c - 1.0f) * kConfidenceGain + kMinimumGain;
        mask[i] = k * (c - p) + p;
        change += std::fabs(c - p);
    }
    return change / static_cast<float>(mask.size());
}

MaskRegion findLargestRegion(std::span<const float> mask, int width, int height,
                             std::span<int32_t> labels, std::span<int32_t> stack) {
    const int32_t n = width * height;
    assert(width > 0 && height > 0);
    assert(mask.size() >= static_cast<size_t>(n));
    assert(labels.size() >= static_cast<size_t>(n));
    assert(stack.size() >= static_cast<size_t>(n));  // every pixel is pushed at most once

    // Labels of the previous frame must go first: a non-zero entry would be taken for an already
    // flooded pixel and skipped.
    std::fill_n(labels.begin(), n, 0);
    MaskRegion best;
    int32_t nextLabel = 0;

    for (int32_t start = 0; start < n; ++start) {
        if (labels[start] != 0 || !isPersonPixel(mask[start])) continue;
        MaskRegion region;
        region.label = ++nextLabel;
        region.minx = width;
        region.maxx = -1;
        region.miny = height;
        region.maxy = -1;
        // The seed is marked before it is pushed, as visit does for its neighbours. Marking only
        // on removal would let a pixel be pushed once per neighbour and overrun the n-entry stack.
        labels[start] = region.label;
        size_t top = 0;
        stack[top++] = start;

        const auto visit = [&](int32_t q) {
            if (labels[q] == 0 && isPersonPixel(mask[q])) {
                labels[q] = region.label;
                stack[top++] = q;
            }
        };
        while (top > 0) {
            const int32_t q = stack[--top];
            ++region.count;
            const int32_t x = q % width;
            const int32_t y = q / width;
            region.minx = std::min(region.minx, x);
            region.maxx = std::max(region.maxx, x);
            region.miny = std::min(region.miny, y);
            region.maxy = std::max(region.maxy, y);
            // The column tests stop the flood from wrapping round: q - 1 at x = 0 is the last
            // pixel of the row above, not a neighbour.
            if (x > 0) visit(q - 1);
            if (x < width - 1) visit(q + 1);
            if (y > 0) visit(q - width);
            if (y < height - 1) visit(q + width);
        }
        // Strictly greater: of equal regions the earlier one stays.
        if (region.count > best.count) best = region;
    }
    // With no person pixel this is the default region, label 0 and count 0. `labels` keeps the
    // smaller regions too, so later readers must compare against the returned label.
    return best;
}

bool isPersonPresent(int32_t regionPixels, int32_t imagePixels) {
    return regionPixels > imagePixels / kPersonPixelDivisor;
}

bool hasCutOut(int32_t lowAlphaPixels, int32_t imagePixels) {
    return lowAlphaPixels > imagePixels / kCutOutPixelDivisor;
}

float coverageFraction(int32_t personPixels, int32_t imagePixels) {
    if (imagePixels <= 0) return 0.0f;
    return static_cast<float>(personPixels) / static_cast<float>(imagePixels);
}

void accumulateLuma(std::span<const float> rgb, std::span<const float> mask, LumaHistograms& out) {
    assert(rgb.size() >= mask.size() * 3);
    // Cleared here, so the caller may reuse one record without counts piling up.
    out.all.fill(0);
    out.person.fill(0);
    out.personPixels = 0;
    for (size_t i = 0; i < mask.size(); ++i) {
        const float* px = &rgb[i * 3];
        const float luma = px[0] * kLumaR + px[1] * kLumaG + px[2] * kLumaB;
        const int bin = lumaBin(luma);
        ++out.all[static_cast<size_t>(bin)];
        if (isPersonPixel(mask[i])) {
            ++out.person[static_cast<size_t>(bin)];
            ++out.personPixels;
        }
    }
}

float lumaPoint(const std::array<int32_t, kLumaBins>& histogram, int32_t total, float q) {
    // 36864 pixels at q = 0.1 give a target of 3686. The minimum of 1 keeps leading empty bins
    // from satisfying a target of 0; an empty histogram therefore runs through to the final 1.0.
    const int32_t target = std::max(1, static_cast<int32_t>(static_cast<float>(total) * q));
    int32_t running = 0;
    for (int b = 0; b < kLumaBins; ++b) {
        running += histogram[static_cast<size_t>(b)];
        // Reports the bin centre, so the result is quantised to steps of 1/64: bin 31 gives 31.5 /
        // 64 = 0.4921875.
        if (running >= target) return (static_cast<float>(b) + 0.5f) / static_cast<float>(kLumaBins);
    }
    return 1.0f;
}

std::array<float, 3> lumaPoints(const std::array<int32_t, kLumaBins>& histogram, int32_t total) {
    std::array<float, 3> points{};
    for (size_t i = 0; i < points.size(); ++i) points[i] = lumaPoint(histogram, total, kLumaFractions[i]);
    return points;
}

std::array<float, 4> personBox(const MaskRegion& region, int width, int height) {
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    // The flip makes the bottom row the lower edge, and the + 1 takes in the whole last pixel. At
    // height 144, rows 36 to 107 give y0 = 1 - 108/144 = 0.25 and y1 = 1 - 36/144 = 0.75.
    return {static_cast<float>(region.minx) / w, 1.0f - static_cast<float>(region.maxy + 1) / h,
            static_cast<float>(region.maxx + 1) / w, 1.0f - static_cast<float>(region.miny) / h};
}

std::array<float, 3> estimateHead(const MaskRegion& region, std::span<const int32_t> labels,
                                  int width, int height) {
    const int32_t regionRows = region.maxy - region.miny + 1;
    const float bandFraction = height < width ? kHeadBandLandscape : kHeadBandPortrait;
    // A region of 105 rows in a 256 x 144 image gives trunc(10.5) + 2 = 12 rows. A square image
    // counts as portrait, since its height is not below its width.
    const int32_t band = std::max(
        kHeadBandMinRows,
        static_cast<int32_t>(bandFraction * static_cast<float>(regionRows)) + kHeadBandExtraRows);
    // A region shorter than the band ends the scan early, so no row below it is read.
    const int32_t last = std::min(region.maxy + 1, region.miny + band);  // exclusive

    int32_t count = 0;
    double columnSum = 0.0;
    int32_t widest = 0;
    for (int32_t y = region.miny; y < last; ++y) {
        int32_t left = -1;
        int32_t right = -1;
        const int32_t* row = &labels[static_cast<size_t>(y) * static_cast<size_t>(width)];
        for (int32_t x = region.minx; x <= region.maxx; ++x) {
            // The bounding box can also contain pixels of other regions, which must not pull the
            // mean column aside.
            if (row[x] != region.label) continue;
            ++count;
            columnSum += x;
            if (left < 0) left = x;
            right = x;
        }
        // Measures from the first to the last pixel of the row, gaps included, so a hole in the
        // mask does not narrow the head.
        if (left >= 0) widest = std::max(widest, right - left + 1);
    }

    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    float headX;
    // Row miny holds at least one pixel of a region from findLargestRegion, so the fallback to the
    // box centre only matters when labels and region do not belong together. It avoids a division
    // by zero.
    if (count > 0) {
        const float meanColumn = static_cast<float>(columnSum / count);
        headX = (meanColumn + 0.5f) / w;
    } else {
        const std::array<float, 4> box = personBox(region, width, height);
        headX = (box[0] + box[2]) * 0.5f;
    }

    // The smaller estimate wins: 100 rows with a widest band row of 30 give min(9, 15) = 9 pixels,
    // while a width of 10 would give 5. This keeps a tall, thin region from getting a head wider
    // than itself.
    float radius = std::min(kHeadRadiusOfHeight * static_cast<float>(regionRows),
                            kHeadRadiusOfWidth * static_cast<float>(widest));
    float offset;
    if (radius > kHeadMinRadius) {
        offset = kHeadOffsetRadii * radius;
    } else {
        radius = kHeadMinRadius;
        offset = kHeadMinOffset;
    }
    // Keeps the centre within the band's depth. In a 256 x 256 image, 210 rows give a band of 18;
    // a radius of 18.9 would ask for an offset of 20.79 and is held at 18.
    offset = std::min(offset, static_cast<float>(band));
    const float headY = 1.0f - (offset + static_cast<float>(region.miny) + 0.5f) / h;
    // Radius is divided by the height alone, so it is in units of the frame height, while headX is
    // a fraction of the width.
    return {headX, headY, radius / h};
}

void buildFaceAnchors(FaceAnchors& anchors) {
    int next = 0;
    // The fine grid has to come first: decodeFace uses one index for anchors, logits and
    // regressions, so entries 0 to 511 are fine cells and 512 to 895 coarse ones.
    addGrid(anchors, next, kFineGrid, kFineAnchorsPerCell);
    addGrid(anchors, next, kCoarseGrid, kCoarseAnchorsPerCell);
}

FaceDetection decodeFace(std::span<const float> regressions, std::span<const float> logits,
                         const FaceAnchors& anchors) {
    assert(logits.size() >= static_cast<size_t>(kFaceAnchorCount));
    assert(regressions.size() >= static_cast<size_t>(kFaceAnchorCount * kFaceRegressionStride));
    // Starting at the limit makes one comparison serve as both threshold and maximum search. A
    // logit of 0 gives exactly 0.5 and is rejected.
    float best = kFaceMinProbability;
    int chosen = -1;
    for (int e = 0; e < kFaceAnchorCount; ++e) {
        const float s = std::clamp(logits[static_cast<size_t>(e)], -kFaceLogitLimit, kFaceLogitLimit);
        const float p = logistic(s);
        if (p > best) {  // strictly: of equal scores the lowest entry stays
            best = p;
            chosen = e;
        }
    }
    FaceDetection face;
    if (chosen < 0) return face;

    const float* r = &regressions[static_cast<size_t>(chosen) * kFaceRegressionStride];
    const FaceAnchor& a = anchors[static_cast<size_t>(chosen)];
    // Offsets and sizes are in crop pixels; the remaining twelve values of the
    // entry (keypoints) are not used.
    const float cx = r[0] * kCropPixel + a.x;
    const float cy = r[1] * kCropPixel + a.y;
    // A width of 64 crop pixels becomes 0.5 crop units, hence a half width of 0.25. The box is not
    // clipped, so a face at the edge may reach below 0 or above 1.
    const float halfW = r[2] * kCropPixel * 0.5f;
    const float halfH = r[3] * kCropPixel * 0.5f;
    face.found = true;
    face.score = best;
    face.left = cx - halfW;
    face.right = cx + halfW;
    face.top = cy - halfH;
    face.bottom = cy + halfH;
    return face;
}

std::array<float, 4> faceBoxInFrame(const FaceDetection& face, const std::array<float, 4>& roi) {
    const float rx = roi[0], ry = roi[1], rw = roi[2], rh = roi[3];
    // Turning y up swaps the edges: the detection's bottom becomes y0. With ry = 0.5 and rh =
    // 0.25, bottom 0.6 maps to 0.5 + 0.4 * 0.25 = 0.6 and top 0.2 to 0.7.
    return {rx + face.left * rw, ry + (1.0f - face.bottom) * rh, rx + face.right * rw,
            ry + (1.0f - face.top) * rh};
}

std::array<float, 4> nextFaceRoi(const SubjectResult& result, float frameAspect) {
    float cx, cy, r;
    if (result.hasFace) {
        cx = (result.face[0] + result.face[2]) * 0.5f;
        cy = (result.face[1] + result.face[3]) * 0.5f;
        // Half the face height stands in for the head radius, so both branches feed the same
        // formula below.
        r = (result.face[3] - result.face[1]) * 0.5f;
    } else {
        cx = result.head[0];
        cy = result.head[1];
        r = result.head[2];
    }
    // A radius of 0.1 gives a side of 0.42; a radius of 0 still gives a usable crop of 0.06.
    const float side = std::clamp(kCropRadii * r, kCropMinSide, kCropMaxSide);
    // Keeps the division below away from zero; a NaN aspect fails the comparison and takes the
    // minimum as well.
    const float aspect = frameAspect > kMinFrameAspect ? frameAspect : kMinFrameAspect;
    // uv is stretched by the aspect, so a crop square in pixels needs a narrower uv width: side
    // 0.42 at aspect 2 gives 0.21.
    const float sideW = side / aspect;
    return {cx - sideW * 0.5f, cy - side * 0.5f, sideW, side};
}

void maskToBytes(std::span<const float> mask, int width, int height, std::span<uint8_t> bytes) {
    assert(mask.size() >= static_cast<size_t>(width) * static_cast<size_t>(height));
    assert(bytes.size() >= static_cast<size_t>(width) * static_cast<size_t>(height));
    const size_t w = static_cast<size_t>(width);
    for (int r = 0; r < height; ++r) {
        const float* src = &mask[static_cast<size_t>(r) * w];
        uint8_t* dst = &bytes[static_cast<size_t>(height - 1 - r) * w];
        for (size_t x = 0; x < w; ++x) {
            const float m = src[x];
            const float v = m > 0.0f ? (m < 1.0f ? m : 1.0f) : 0.0f;  // NaN -> 0
            // 0.5 becomes 127.5 and rounds to 128, so a pixel at the person threshold lands in the
            // upper half of the byte range.
            dst[x] = static_cast<uint8_t>(std::round(v * 255.0f));
        }
    }
}

SubjectResult summarisePersonFrame(const PersonFrame& frame, std::span<int32_t> labels,
                                   std::span<int32_t> stack) {
    const int32_t n = frame.width * frame.height;
    // Cut to exactly n entries because accumulateLuma counts mask.size() pixels, while the luma
    // points and fractions below divide by n.
    const std::span<const float> mask = frame.mask.first(static_cast<size_t>(n));

    SubjectResult result;
    result.maskChange = frame.maskChange;

    // Has to run before estimateHead, which reads the labels written here.
    const MaskRegion region = findLargestRegion(mask, frame.width, frame.height, labels, stack);

    LumaHistograms histograms;
    accumulateLuma(frame.rgb, mask, histograms);
    const std::array<float, 3> frameLuma = lumaPoints(histograms.all, n);
    const std::array<float, 3> personLuma =
        histograms.personPixels > n / kPersonPixelDivisor
            ? lumaPoints(histograms.person, histograms.personPixels)
            : frameLuma;
    std::copy(frameLuma.begin(), frameLuma.end(), result.frameLuma);
    std::copy(personLuma.begin(), personLuma.end(), result.personLuma);

    result.hasAlpha = hasCutOut(frame.lowAlphaPixels, n);
    result.coverage = coverageFraction(histograms.personPixels, n);
    result.hasPerson = isPersonPresent(region.count, n);

    if (result.hasPerson) {
        const std::array<float, 4> box = personBox(region, frame.width, frame.height);
        const std::array<float, 3> head = estimateHead(region, labels, frame.width, frame.height);
        std::copy(box.begin(), box.end(), result.box);
        std::copy(head.begin(), head.end(), result.head);
    }
    return result;
}

void applyFace(SubjectResult& result, const FaceDetection& face, const std::array<float, 4>& roi) {
    if (!face.found) {
        // A default record supplies the no-face values, so a face left in `result` by an earlier
        // call does not survive.
        const SubjectResult none;
        result.hasFace = none.hasFace;
        std::copy(std::begin(none.face), std::end(none.face), result.face);
        result.faceScore = none.faceScore;
        return;
    }
    const std::array<float, 4> box = faceBoxInFrame(face, roi);
    result.hasFace = true;
    std::copy(box.begin(), box.end(), result.face);
    result.faceScore = face.score;
}

void smoothResultOverTime(SubjectResult& result, const SubjectResult& latest, double dt) {
    const double t = dt > 0.0 ? dt : 0.0;  // NaN fails the test too
    // At dt = 1/60 s, k1 is about 0.21 and k2 about 0.05. The exponential makes two half steps
    // towards a fixed target cover the same distance as one full step; dt = 0 leaves the values as
    // they are.
    const float k1 = static_cast<float>(1.0 - std::exp(-kPositionRate * t));
    const float k2 = static_cast<float>(1.0 - std::exp(-kLumaRate * t));
    const auto approach = [](float* value, const float* target, int count, float k) {
        for (int i = 0; i < count; ++i) value[i] += (target[i] - value[i]) * k;
    };
    // Only positions and luma levels are moved in this function; presence flags, score and
    // coverage in `result` keep their values.
    approach(result.box, latest.box, 4, k1);
    if (latest.hasFace) {
        // x1 above 0: a face box has been seen before and can be moved.
        if (result.face[2] > 0.0f)
            approach(result.face, latest.face, 4, k1);
        else
            std::copy(std::begin(latest.face), std::end(latest.face), result.face);
    }
    approach(result.head, latest.head, 3, k1);
    approach(result.personLuma, latest.personLuma, 3, k2);
    approach(result.frameLuma, latest.frameLuma, 3, k2);
}

}  // namespace fx
