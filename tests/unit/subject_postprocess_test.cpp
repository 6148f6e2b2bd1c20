// Post-processing of the segmenter and face-detector outputs. Expected values
// are worked out by hand or by a formula written here, independently of the
// code under test.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "fx/effect.h"
#include "subject/network_input.h"
#include "subject/postprocess.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A probability mask in network order (row 0 at the top) plus the worker's
// scratch buffers, sized for the image.
struct MaskImage {
    int width;
    int height;
    std::vector<float> mask;
    std::vector<int32_t> labels;
    std::vector<int32_t> stack;

    MaskImage(int w, int h, float fill = 0.0f)
        : width(w), height(h), mask(static_cast<size_t>(w * h), fill),
          labels(static_cast<size_t>(w * h), -7), stack(static_cast<size_t>(w * h), -7) {}

    float& at(int x, int y) { return mask[static_cast<size_t>(y * width + x)]; }
    int32_t label(int x, int y) const { return labels[static_cast<size_t>(y * width + x)]; }

    // Inclusive rectangle of person pixels.
    void fillRect(int x0, int y0, int x1, int y1, float value = 1.0f) {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) at(x, y) = value;
    }

    fx::MaskRegion largest() { return fx::findLargestRegion(mask, width, height, labels, stack); }
};

// ---- anchors -------------------------------------------------------------------

TEST(SubjectAnchors, EveryEntrySitsAtTheCentreOfItsGridCell) {
    fx::FaceAnchors anchors;
    anchors.fill({kNaN, kNaN});
    fx::buildFaceAnchors(anchors);
    for (int e = 0; e < fx::kFaceAnchorCount; ++e) {
        // Derive the cell from the entry number: 512 entries of 2 per cell on
        // the 16 grid, then 384 entries of 6 per cell on the 8 grid.
        int grid, cell;
        if (e < 512) {
            grid = 16;
            cell = e / 2;
        } else {
            grid = 8;
            cell = (e - 512) / 6;
        }
        const double ex = (cell % grid + 0.5) / grid;
        const double ey = (cell / grid + 0.5) / grid;
        ASSERT_FLOAT_EQ(anchors[static_cast<size_t>(e)].x, static_cast<float>(ex)) << "entry " << e;
        ASSERT_FLOAT_EQ(anchors[static_cast<size_t>(e)].y, static_cast<float>(ey)) << "entry " << e;
    }
    EXPECT_FLOAT_EQ(anchors[33].x, 1.0f / 32.0f);  // row 1 of the 16 grid starts at entry 32
    EXPECT_FLOAT_EQ(anchors[33].y, 3.0f / 32.0f);
    EXPECT_FLOAT_EQ(anchors[895].x, 15.0f / 16.0f);
    EXPECT_FLOAT_EQ(anchors[895].y, 15.0f / 16.0f);
}

// ---- temporal smoothing ------------------------------------------------------------

TEST(SubjectMaskSmoothing, ConfidentPixelsFollowAtOnceUndecidedOnesMoveAThird) {
    struct Case { float current, previous, expected; };
    // k = |2c - 1| * 0.65 + 0.35, worked by hand.
    const Case cases[] = {
        {1.0f, 0.0f, 1.0f},       // k = 1
        {0.0f, 1.0f, 0.0f},       // k = 1
        {0.5f, 0.0f, 0.175f},     // k = 0.35
        {0.5f, 1.0f, 0.825f},     // k = 0.35
        {0.75f, 0.25f, 0.5875f},  // k = 0.675
        {0.3f, 0.3f, 0.3f},       // no change
    };
    std::vector<float> mask, previous;
    double changeSum = 0.0;
    for (const Case& c : cases) {
        mask.push_back(c.current);
        previous.push_back(c.previous);
        changeSum += std::fabs(static_cast<double>(c.current) - c.previous);
    }
    const float change = fx::smoothMask(mask, previous);
    for (size_t i = 0; i < mask.size(); ++i)
        EXPECT_NEAR(mask[i], cases[i].expected, 1e-6) << "c=" << cases[i].current << " p=" << cases[i].previous;
    EXPECT_NEAR(change, changeSum / static_cast<double>(mask.size()), 1e-6);  // (1+1+.5+.5+.5+0)/6
    EXPECT_NEAR(change, 3.5 / 6.0, 1e-6);
}

// ---- regions ------------------------------------------------------------------------

TEST(SubjectRegions, ThresholdIsInclusiveAtOneHalf) {
    MaskImage img(8, 4);
    img.at(1, 1) = 0.5f;
    img.at(5, 1) = std::nextafter(0.5f, 0.0f);
    img.at(6, 2) = kNaN;  // never a person pixel
    const fx::MaskRegion r = img.largest();
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(img.label(1, 1), 1);
    EXPECT_EQ(img.label(5, 1), 0);
    EXPECT_EQ(img.label(6, 2), 0);
}

TEST(SubjectRegions, EmptyMaskHasNoRegionAndClearsOldLabels) {
    MaskImage img(16, 9);
    const fx::MaskRegion r = img.largest();
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.label, 0);
    for (size_t i = 0; i < img.labels.size(); ++i) ASSERT_EQ(img.labels[i], 0) << "pixel " << i;
}

TEST(SubjectRegions, OnlyEdgeNeighboursConnectAndRowsDoNotWrap) {
    MaskImage img(6, 5);
    // The last pixel of a row and the first of the next are adjacent in memory
    // but not in the picture, in both directions of the flood; a diagonal pair
    // is not connected either.
    img.at(0, 0) = 1.0f;  // flooding down to (0, 1) must not step left to (5, 0)
    img.at(0, 1) = 1.0f;
    img.at(5, 0) = 1.0f;
    img.at(5, 2) = 1.0f;  // must not step right to (0, 3)
    img.at(0, 3) = 1.0f;
    img.at(2, 3) = 1.0f;  // diagonal pair
    img.at(3, 4) = 1.0f;
    const fx::MaskRegion r = img.largest();
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(r.label, 1);
    // Labels follow the row-major order of each region's first pixel.
    EXPECT_EQ(img.label(0, 0), 1);
    EXPECT_EQ(img.label(0, 1), 1);
    EXPECT_EQ(img.label(5, 0), 2);
    EXPECT_EQ(img.label(5, 2), 3);
    EXPECT_EQ(img.label(0, 3), 4);
    EXPECT_EQ(img.label(2, 3), 5);
    EXPECT_EQ(img.label(3, 4), 6);
}

TEST(SubjectRegions, FloodFollowsConcaveShapesAndReportsInclusiveBounds) {
    // A "U" whose arms meet only at the bottom, then a spiral-like hook that
    // first goes away from the start pixel: one region each.
    MaskImage img(20, 12);
    img.fillRect(2, 1, 3, 8);   // left arm
    img.fillRect(8, 1, 9, 8);   // right arm
    img.fillRect(2, 9, 9, 9);   // bottom bar (16 + 16 + 8 = 40 pixels)
    img.fillRect(14, 2, 17, 2);  // hook: top bar
    img.fillRect(17, 3, 17, 6);  //       right side
    img.fillRect(13, 6, 16, 6);  //       bottom going back left (4 + 4 + 4 = 12 pixels)
    const fx::MaskRegion r = img.largest();
    EXPECT_EQ(r.count, 40);
    EXPECT_EQ(r.label, 1);
    EXPECT_EQ(r.minx, 2);
    EXPECT_EQ(r.maxx, 9);
    EXPECT_EQ(r.miny, 1);
    EXPECT_EQ(r.maxy, 9);
    EXPECT_EQ(img.label(9, 1), 1);   // right arm reached through the bottom
    EXPECT_EQ(img.label(14, 2), 2);
    EXPECT_EQ(img.label(13, 6), 2);  // hook's far end reached
}

TEST(SubjectRegions, EqualRegionsKeepTheFirstFoundALargerLaterOneWins) {
    {
        // Two 3x3 blocks: the one lower in the picture but further left starts
        // later in row-major order, so the upper-right one is kept.
        MaskImage img(32, 16);
        img.fillRect(20, 2, 22, 4);
        img.fillRect(1, 8, 3, 10);
        const fx::MaskRegion r = img.largest();
        EXPECT_EQ(r.label, 1);
        EXPECT_EQ(r.count, 9);
        EXPECT_EQ(r.minx, 20);
        EXPECT_EQ(r.miny, 2);
    }
    {
        MaskImage img(32, 16);
        img.fillRect(20, 2, 22, 4);
        img.fillRect(1, 8, 3, 10);
        img.at(4, 10) = 1.0f;  // the later one is now one pixel larger
        const fx::MaskRegion r = img.largest();
        EXPECT_EQ(r.label, 2);
        EXPECT_EQ(r.count, 10);
        EXPECT_EQ(r.minx, 1);
        EXPECT_EQ(r.maxx, 4);
    }
}

// ---- presence, cut-out, coverage ----------------------------------------------------

TEST(SubjectPresence, LimitsUseIntegerFractionsOfThePixelCount) {
    struct Case { int height; int32_t pixels; bool person; bool cutOut; };
    const Case cases[] = {
        {144, 92, false, false}, {144, 93, true, false},   // 36864 / 400 = 92
        {144, 184, true, false}, {144, 185, true, true},   // 36864 / 200 = 184
        {256, 163, false, false}, {256, 164, true, false}, // 65536 / 400 = 163
        {256, 327, true, false}, {256, 328, true, true},   // 65536 / 200 = 327
    };
    for (const Case& c : cases) {
        const int32_t n = 256 * c.height;
        EXPECT_EQ(fx::isPersonPresent(c.pixels, n), c.person) << "256x" << c.height << " count " << c.pixels;
        EXPECT_EQ(fx::hasCutOut(c.pixels, n), c.cutOut) << "256x" << c.height << " count " << c.pixels;
    }
}

TEST(SubjectPresence, RegionSizeAtTheLimitDecidesThePerson) {
    // A horizontal strip of exactly k pixels through the whole summary.
    struct Case { int height; int k; bool person; };
    for (const Case c : {Case{144, 92, false}, Case{144, 93, true}, Case{256, 163, false}, Case{256, 164, true}}) {
        MaskImage img(256, c.height);
        img.fillRect(10, 50, 10 + c.k - 1, 50);
        std::vector<float> rgb(img.mask.size() * 3, 0.5f);
        const fx::SubjectResult res =
            fx::summarisePersonFrame({img.mask, rgb, 256, c.height, 0, 0.0f}, img.labels, img.stack);
        EXPECT_EQ(res.hasPerson, c.person) << "256x" << c.height << " strip of " << c.k;
        EXPECT_NEAR(res.coverage, static_cast<double>(c.k) / (256.0 * c.height), 1e-7);
    }
}

// ---- luma -------------------------------------------------------------------------------

TEST(SubjectLuma, PointsWalkTheHistogramToTheFirstBinReachingTheTarget) {
    std::array<int32_t, fx::kLumaBins> h{};
    h[2] = 3;
    h[10] = 4;
    h[40] = 3;
    // N = 10: targets 1, 5, 9.
    const std::array<float, 3> p = fx::lumaPoints(h, 10);
    EXPECT_FLOAT_EQ(p[0], 2.5f / 64.0f);
    EXPECT_FLOAT_EQ(p[1], 10.5f / 64.0f);
    EXPECT_FLOAT_EQ(p[2], 40.5f / 64.0f);
    // Target reached exactly at the end of a bin: 5 pixels, q = 0.6 -> 3.
    EXPECT_FLOAT_EQ(fx::lumaPoint(h, 5, 0.6f), 2.5f / 64.0f);
    // Small counts: trunc(5 * 0.1) = 0 becomes 1.
    EXPECT_FLOAT_EQ(fx::lumaPoint(h, 5, 0.1f), 2.5f / 64.0f);
    // A target beyond the histogram's content, and an empty histogram: 1.0.
    EXPECT_FLOAT_EQ(fx::lumaPoint(h, 100, 0.9f), 1.0f);
    EXPECT_FLOAT_EQ(fx::lumaPoint(std::array<int32_t, fx::kLumaBins>{}, 0, 0.5f), 1.0f);
}

TEST(SubjectLuma, UniformGreyPicturesGiveTheirBinCentreThreeTimes) {
    constexpr int w = 16, h = 4;
    for (int v = 0; v < 256; ++v) {
        const float value = static_cast<float>(v) / 255.0f;
        std::vector<float> rgb(w * h * 3, value);
        std::vector<float> mask(w * h, 1.0f);
        fx::LumaHistograms hist;
        fx::accumulateLuma(rgb, mask, hist);
        // bin = trunc(v / 255 * 64), white clamped into the last bin; grey
        // levels sit at least 1/255 of a bin away from a bin edge.
        const int bin = std::min(63, static_cast<int>(v * 64 / 255));
        const float expected = (static_cast<float>(bin) + 0.5f) / 64.0f;
        const std::array<float, 3> p = fx::lumaPoints(hist.all, w * h);
        for (int i = 0; i < 3; ++i) ASSERT_FLOAT_EQ(p[static_cast<size_t>(i)], expected) << "grey " << v << " point " << i;
        ASSERT_EQ(hist.personPixels, w * h);
    }
}

TEST(SubjectLuma, ChannelsAreWeightedAsRedGreenBlue) {
    // Pure primaries land in bins trunc(64 * weight): red 13, green 45, blue 4.
    const float rgb[] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const float mask[] = {0.0f, 1.0f, 0.0f};
    fx::LumaHistograms hist;
    fx::accumulateLuma(rgb, mask, hist);
    EXPECT_EQ(hist.all[13], 1);
    EXPECT_EQ(hist.all[45], 1);
    EXPECT_EQ(hist.all[4], 1);
    EXPECT_EQ(hist.person[45], 1);
    EXPECT_EQ(hist.personPixels, 1);
    // Three pixels counted, no more: nothing past the picture or the mask is read.
    EXPECT_EQ(std::accumulate(hist.all.begin(), hist.all.end(), 0), 3);
    EXPECT_EQ(std::accumulate(hist.person.begin(), hist.person.end(), 0), 1);
}

TEST(SubjectLuma, AllBlackFrameAndNoPersonFallBackToFrameLuma) {
    MaskImage img(256, 144);  // no person pixel at all
    std::vector<float> rgb(img.mask.size() * 3, 0.0f);
    const fx::SubjectResult res =
        fx::summarisePersonFrame({img.mask, rgb, 256, 144, 0, 0.25f}, img.labels, img.stack);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(res.frameLuma[i], 0.0078125f);
        EXPECT_FLOAT_EQ(res.personLuma[i], 0.0078125f);
    }
    EXPECT_FALSE(res.hasPerson);
    EXPECT_EQ(res.coverage, 0.0f);
    EXPECT_FLOAT_EQ(res.maskChange, 0.25f);
    // Box, head and face at the record's defaults.
    const fx::SubjectResult defaults;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(res.box[i], defaults.box[i]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(res.head[i], defaults.head[i]);
    EXPECT_FALSE(res.hasFace);
    EXPECT_EQ(res.faceScore, 0.0f);
}

TEST(SubjectLuma, PersonLumaNeedsMoreThanOneFourHundredthOfThePixels) {
    // Left half of the picture dark (bin 6), right half bright (bin 57). Person
    // pixels scattered in the bright half: 92 of them is too few (frame luma),
    // 93 are enough, spread over several regions so the largest one does not
    // matter.
    for (int persons : {92, 93}) {
        MaskImage img(256, 144);
        std::vector<float> rgb(img.mask.size() * 3);
        for (int y = 0; y < 144; ++y)
            for (int x = 0; x < 256; ++x)
                for (int c = 0; c < 3; ++c)
                    rgb[static_cast<size_t>((y * 256 + x) * 3 + c)] = x < 128 ? 0.1f : 0.9f;
        for (int i = 0; i < persons; ++i) img.at(130 + (i % 40) * 3, 2 + (i / 40) * 3) = 1.0f;
        const fx::SubjectResult res =
            fx::summarisePersonFrame({img.mask, rgb, 256, 144, 0, 0.0f}, img.labels, img.stack);
        EXPECT_FALSE(res.hasPerson);  // isolated pixels: largest region is 1
        EXPECT_FLOAT_EQ(res.frameLuma[0], 6.5f / 64.0f);
        EXPECT_FLOAT_EQ(res.frameLuma[1], 6.5f / 64.0f);   // 18432 dark pixels reach 50 % exactly
        EXPECT_FLOAT_EQ(res.frameLuma[2], 57.5f / 64.0f);
        for (int i = 0; i < 3; ++i) {
            const float expected = persons > 92 ? 57.5f / 64.0f : res.frameLuma[i];
            EXPECT_FLOAT_EQ(res.personLuma[i], expected) << persons << " person pixels, point " << i;
        }
        EXPECT_NEAR(res.coverage, persons / 36864.0, 1e-7);
    }
}

// ---- box and head ---------------------------------------------------------------------

// The worked example: a region spanning rows 20-143 and columns 100-160 of a
// 256 x 144 analysis image whose widest row in the head band is 30 pixels.
MaskImage workedExamplePerson() {
    MaskImage img(256, 144);
    img.fillRect(115, 20, 144, 33);   // head band rows 20-33, 30 pixels wide
    img.fillRect(100, 34, 160, 143);  // body
    return img;
}

TEST(SubjectHead, WorkedExampleBoxHeadAndNextCrop) {
    MaskImage img = workedExamplePerson();
    std::vector<float> rgb(img.mask.size() * 3, 0.5f);
    const fx::SubjectResult res =
        fx::summarisePersonFrame({img.mask, rgb, 256, 144, 0, 0.0f}, img.labels, img.stack);
    ASSERT_TRUE(res.hasPerson);
    EXPECT_FLOAT_EQ(res.box[0], 100.0f / 256.0f);
    EXPECT_FLOAT_EQ(res.box[1], 0.0f);
    EXPECT_FLOAT_EQ(res.box[2], 161.0f / 256.0f);
    EXPECT_FLOAT_EQ(res.box[3], 124.0f / 144.0f);

    // Band 14 rows (trunc(12.4) + 2); r = min(0.09 * 124, 15) = 11.16;
    // off = 12.276; centre column (115 + 144) / 2.
    EXPECT_NEAR(res.head[0], 130.0 / 256.0, 1e-6);
    EXPECT_NEAR(res.head[1], 1.0 - 32.776 / 144.0, 1e-6);
    EXPECT_NEAR(res.head[1], 0.7724, 1e-4);
    EXPECT_NEAR(res.head[2], 11.16 / 144.0, 1e-6);

    // 16:9 frame: a crop 4.2 radii high, 9/16 of that wide, centred on the head.
    const std::array<float, 4> roi = fx::nextFaceRoi(res, 16.0f / 9.0f);
    const double s = 4.2 * 11.16 / 144.0;
    EXPECT_NEAR(roi[3], s, 1e-6);
    EXPECT_NEAR(roi[3], 0.3255, 1e-4);
    EXPECT_NEAR(roi[2], s * 9.0 / 16.0, 1e-6);
    EXPECT_NEAR(roi[2], 0.1831, 1e-4);
    EXPECT_NEAR(roi[0] + roi[2] * 0.5, 130.0 / 256.0, 1e-6);
    EXPECT_NEAR(roi[1] + roi[3] * 0.5, 1.0 - 32.776 / 144.0, 1e-6);
}

TEST(SubjectHead, RadiusOffsetAndCentreFromTheTopBand) {
    struct Rect { int x0, y0, x1, y1; };  // inclusive
    struct Case {
        const char* name;
        int height;
        std::vector<Rect> rects;
        double column;          // mean column of the band's region pixels
        double radius, offset;  // pixels
        int top;                // miny
    };
    const Case cases[] = {
        // Tall column x 100-109 with a foot reaching x 160, and a separate
        // blob at x 150-155 inside the bounding box, within the head band,
        // which must not count. Band trunc(0.1 * 124) + 2 = 14 rows; widest
        // 10 -> r = min(11.16, 5) = 5, off 5.5.
        {"other regions in the band", 144, {{100, 20, 109, 143}, {110, 130, 160, 143}, {150, 20, 155, 25}},
         104.5, 5.0, 5.5, 20},
        // Band rows 10-13 (bh = 20 -> band 4): three rows x 60-61 and one row
        // x 60-69: mean column (3 * 121 + 645) / 16 = 63; r = min(1.8, 5).
        {"mean weighted by pixels", 144, {{60, 10, 61, 12}, {60, 13, 69, 13}, {50, 14, 90, 29}}, 63.0, 1.8, 1.98, 10},
        // One pixel wide: r = min(9, 0.5) -> the minimum 1.5 with off 1.65.
        {"one-pixel column", 144, {{40, 30, 40, 129}}, 40.0, 1.5, 1.65, 30},
        // Portrait, bh = 200: band trunc(16) + 2 = 18, r = min(18, 30) = 18,
        // off = min(19.8, 18) = 18.
        {"portrait band clamp", 256, {{50, 40, 109, 239}}, 79.5, 18.0, 18.0, 40},
        // Landscape, bh = 100: band 12, r = min(9, 30) = 9, off = 9.9.
        {"landscape", 144, {{10, 44, 69, 143}}, 39.5, 9.0, 9.9, 44},
    };
    for (const Case& c : cases) {
        MaskImage img(256, c.height);
        for (const Rect& r : c.rects) img.fillRect(r.x0, r.y0, r.x1, r.y1);
        const fx::MaskRegion region = img.largest();
        ASSERT_EQ(region.miny, c.top) << c.name;
        const std::array<float, 3> head = fx::estimateHead(region, img.labels, 256, c.height);
        EXPECT_NEAR(head[0], (c.column + 0.5) / 256.0, 1e-6) << c.name;
        EXPECT_NEAR(head[2], c.radius / c.height, 1e-6) << c.name;
        EXPECT_NEAR(head[1], 1.0 - (c.offset + c.top + 0.5) / c.height, 1e-6) << c.name;
    }
}

// ---- face decoding --------------------------------------------------------------------

struct DetectorOutput {
    std::vector<float> regressions = std::vector<float>(fx::kFaceAnchorCount * fx::kFaceRegressionStride, kNaN);
    std::vector<float> logits = std::vector<float>(fx::kFaceAnchorCount, -5.0f);
    fx::FaceAnchors anchors;
    DetectorOutput() { fx::buildFaceAnchors(anchors); }
    void setBox(int entry, float dx, float dy, float w, float h) {
        float* r = &regressions[static_cast<size_t>(entry * fx::kFaceRegressionStride)];
        r[0] = dx;
        r[1] = dy;
        r[2] = w;
        r[3] = h;
    }
    fx::FaceDetection decode() const { return fx::decodeFace(regressions, logits, anchors); }
};

double logistic(double s) { return 1.0 / (1.0 + std::exp(-s)); }

TEST(SubjectFace, ChoosesTheMostProbableEntryAboveOneHalf) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, float>> logits;  // others stay at -5
        int chosen;                                 // -1: no face
    };
    const Case cases[] = {
        {"nothing above zero", {}, -1},
        {"logit exactly 0 is p = 0.5, not a face", {{17, 0.0f}}, -1},
        {"smallest positive logit is a face", {{17, 0.0f}, {18, 1e-6f}}, 18},
        {"equal scores: lowest entry", {{600, 2.0f}, {100, 2.0f}}, 100},
        {"strictly greater later entry", {{100, 2.0f}, {700, 3.0f}}, 700},
        {"beyond +100 behaves as 100 (equal, lowest wins)", {{7, 1000.0f}, {2, 100.0f}}, 2},
        {"infinities and NaN", {{3, kNaN}, {4, -kInf}, {9, kInf}}, 9},
        {"below -100 stays no face", {{5, -1000.0f}}, -1},
    };
    for (const Case& c : cases) {
        DetectorOutput out;
        for (auto [e, s] : c.logits) {
            out.logits[static_cast<size_t>(e)] = s;
            out.setBox(e, 0, 0, 10, 10);
        }
        const fx::FaceDetection f = out.decode();
        EXPECT_EQ(f.found, c.chosen >= 0) << c.name;
        if (c.chosen < 0) {
            EXPECT_EQ(f.score, 0.0f) << c.name;
            continue;
        }
        const double s = std::clamp(static_cast<double>(out.logits[static_cast<size_t>(c.chosen)]), -100.0, 100.0);
        EXPECT_NEAR(f.score, logistic(s), 1e-7) << c.name;
        // The box identifies the entry through its anchor.
        const fx::FaceAnchor& a = out.anchors[static_cast<size_t>(c.chosen)];
        EXPECT_FLOAT_EQ((f.left + f.right) * 0.5f, a.x) << c.name;
        EXPECT_FLOAT_EQ((f.top + f.bottom) * 0.5f, a.y) << c.name;
    }
}

TEST(SubjectFace, DecodesTheBoxInCropPixelsAndMapsItIntoTheFrame) {
    DetectorOutput out;
    // Coarse grid, cell (5, 3), third of its six entries: anchor (5.5/8, 3.5/8).
    const int e = 512 + (3 * 8 + 5) * 6 + 2;
    out.logits[static_cast<size_t>(e)] = 1.5f;
    out.setBox(e, 12.8f, -6.4f, 32.0f, 48.0f);
    const fx::FaceDetection f = out.decode();
    ASSERT_TRUE(f.found);
    // Centre (0.6875 + 0.1, 0.4375 - 0.05), half size (0.125, 0.1875).
    EXPECT_NEAR(f.left, 0.6625, 1e-6);
    EXPECT_NEAR(f.right, 0.9125, 1e-6);
    EXPECT_NEAR(f.top, 0.2, 1e-6);
    EXPECT_NEAR(f.bottom, 0.575, 1e-6);
    EXPECT_NEAR(f.score, logistic(1.5), 1e-7);

    // Crop region x0 0.2, y0 0.3, 0.4 wide, 0.5 high; y flips (crop y down,
    // frame y up).
    const std::array<float, 4> roi = {0.2f, 0.3f, 0.4f, 0.5f};
    const std::array<float, 4> box = fx::faceBoxInFrame(f, roi);
    EXPECT_NEAR(box[0], 0.2 + 0.6625 * 0.4, 1e-6);
    EXPECT_NEAR(box[1], 0.3 + (1.0 - 0.575) * 0.5, 1e-6);
    EXPECT_NEAR(box[2], 0.2 + 0.9125 * 0.4, 1e-6);
    EXPECT_NEAR(box[3], 0.3 + (1.0 - 0.2) * 0.5, 1e-6);

    fx::SubjectResult res;
    fx::applyFace(res, f, roi);
    EXPECT_TRUE(res.hasFace);
    EXPECT_NEAR(res.face[1], 0.5125, 1e-6);
    EXPECT_NEAR(res.faceScore, logistic(1.5), 1e-7);

    // A later frame without a detection clears the face again.
    fx::applyFace(res, fx::FaceDetection{}, roi);
    EXPECT_FALSE(res.hasFace);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(res.face[i], 0.0f);
    EXPECT_EQ(res.faceScore, 0.0f);
}

// ---- next crop region -------------------------------------------------------------------

TEST(SubjectFaceRoi, SideIsClampedAndWidthFollowsTheFrameAspect) {
    struct Case {
        const char* name;
        bool hasFace;
        std::array<float, 4> face;
        std::array<float, 3> head;
        float aspect;
        double cx, cy, side, width;
    };
    const Case cases[] = {
        {"head radius 1/100: smallest crop", false, {}, {0.4f, 0.7f, 0.01f}, 1.0f, 0.4, 0.7, 0.06, 0.06},
        {"head radius 1/70 and below: smallest crop", false, {}, {0.4f, 0.7f, 1.0f / 70.0f}, 2.0f, 0.4, 0.7, 0.06, 0.03},
        {"head 0.1: 0.42", false, {}, {0.5f, 0.5f, 0.1f}, 1.0f, 0.5, 0.5, 0.42, 0.42},
        {"face centre and half height", true, {0.1f, 0.2f, 0.3f, 0.4f}, {0.9f, 0.9f, 0.5f}, 1.0f, 0.2, 0.3, 0.42, 0.42},
        {"face 0.5 high: full frame height", true, {0.3f, 0.2f, 0.6f, 0.7f}, {}, 16.0f / 9.0f, 0.45, 0.45, 1.0, 0.5625},
        {"tiny aspect counts as 0.1", false, {}, {0.5f, 0.5f, 0.05f}, 0.01f, 0.5, 0.5, 0.21, 2.1},
        {"NaN aspect counts as 0.1", false, {}, {0.5f, 0.5f, 0.05f}, kNaN, 0.5, 0.5, 0.21, 2.1},
    };
    for (const Case& c : cases) {
        fx::SubjectResult res;
        res.hasPerson = true;
        res.hasFace = c.hasFace;
        for (int i = 0; i < 4; ++i) res.face[i] = c.face[static_cast<size_t>(i)];
        for (int i = 0; i < 3; ++i) res.head[i] = c.head[static_cast<size_t>(i)];
        const std::array<float, 4> roi = fx::nextFaceRoi(res, c.aspect);
        EXPECT_NEAR(roi[3], c.side, 1e-6) << c.name;
        EXPECT_NEAR(roi[2], c.width, 1e-6) << c.name;
        EXPECT_NEAR(roi[0], c.cx - c.width * 0.5, 1e-6) << c.name;
        EXPECT_NEAR(roi[1], c.cy - c.side * 0.5, 1e-6) << c.name;
    }
}

// ---- mask bytes and network input ------------------------------------------------------------

TEST(SubjectMaskBytes, RowsTurnBottomUpAndValuesRoundHalfAway) {
    const int w = 3, h = 2;
    // Row 0 (top) ends up as byte row 1.
    const float mask[] = {0.0f, 0.5f, 1.0f, -0.2f, 1.7f, kNaN};
    std::vector<uint8_t> bytes(6, 77);
    fx::maskToBytes(mask, w, h, bytes);
    const uint8_t expected[] = {0, 255, 0, 0, 128, 255};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bytes[static_cast<size_t>(i)], expected[i]) << "byte " << i;

    // Every byte value survives the round trip, and x.5 rounds up.
    std::vector<float> ramp(256);
    for (int v = 0; v < 256; ++v) ramp[static_cast<size_t>(v)] = static_cast<float>(v) / 255.0f;
    std::vector<uint8_t> out(256);
    fx::maskToBytes(ramp, 256, 1, out);
    for (int v = 0; v < 256; ++v) ASSERT_EQ(out[static_cast<size_t>(v)], v) << "value " << v;
    // 0.5 / 255 and 2.5 / 255 give exact halves once scaled back.
    const float halves[] = {0.5f / 255.0f, 2.5f / 255.0f};
    ASSERT_EQ(halves[1] * 255.0f, 2.5f);
    uint8_t rounded[2] = {};
    fx::maskToBytes(halves, 2, 1, rounded);
    EXPECT_EQ(rounded[0], 1);  // away from zero, not to even
    EXPECT_EQ(rounded[1], 3);
}

TEST(SubjectNetworkInput, PersonInputIsUprightRgbAndCountsLowAlpha) {
    const int w = 4, h = 3;
    std::vector<uint8_t> rgba(static_cast<size_t>(w * h * 4));
    // Image row k (bottom-up) pixel x: R = 10k + x, G = 100 + x, B = 255 - k,
    // A = 126 + x (so x 0 and 1 are below 128).
    for (int k = 0; k < h; ++k)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgba[static_cast<size_t>((k * w + x) * 4)];
            p[0] = static_cast<uint8_t>(10 * k + x);
            p[1] = static_cast<uint8_t>(100 + x);
            p[2] = static_cast<uint8_t>(255 - k);
            p[3] = static_cast<uint8_t>(126 + x);
        }
    std::vector<float> input(static_cast<size_t>(w * h * 3), kNaN);
    const int32_t low = fx::fillPersonInput(rgba, w, h, input);
    EXPECT_EQ(low, 2 * h);
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) {
            const int k = h - 1 - r;  // network row r is image row h - 1 - r
            const float* px = &input[static_cast<size_t>((r * w + x) * 3)];
            ASSERT_NEAR(px[0], (10 * k + x) / 255.0, 1e-7) << "row " << r << " col " << x;
            ASSERT_NEAR(px[1], (100 + x) / 255.0, 1e-7) << "row " << r << " col " << x;
            ASSERT_NEAR(px[2], (255 - k) / 255.0, 1e-7) << "row " << r << " col " << x;
        }
}

TEST(SubjectNetworkInput, FaceInputSpansMinusOneToOne) {
    const int side = fx::kFaceCropSize;
    std::vector<uint8_t> rgba(static_cast<size_t>(side * side * 4), 0);
    // Bottom image row white, everything else black: the network's last row.
    for (int x = 0; x < side; ++x)
        for (int c = 0; c < 4; ++c) rgba[static_cast<size_t>(x * 4 + c)] = 255;
    rgba[static_cast<size_t>(((side - 1) * side + 5) * 4 + 1)] = 64;  // top row, x 5, green
    std::vector<float> input(static_cast<size_t>(side * side * 3), kNaN);
    fx::fillFaceInput(rgba, input);
    EXPECT_NEAR(input[static_cast<size_t>(((side - 1) * side + 9) * 3)], 1.0, 1e-6);
    EXPECT_NEAR(input[0], -1.0, 1e-6);
    EXPECT_NEAR(input[5 * 3 + 1], 64.0 / 127.5 - 1.0, 1e-6);
    for (size_t i = 0; i < input.size(); ++i) ASSERT_FALSE(std::isnan(input[i])) << "element " << i;
}

// ---- smoothing over time ----------------------------------------------------------------

TEST(SubjectTimeSmoothing, PositionsAndLumaApproachTheLatestAtTheirRates) {
    fx::SubjectResult latest;
    latest.hasFace = true;
    const float box[4] = {0.1f, 0.2f, 0.5f, 0.6f};
    const float face[4] = {0.2f, 0.5f, 0.3f, 0.7f};
    for (int i = 0; i < 4; ++i) latest.box[i] = box[i], latest.face[i] = face[i];
    latest.head[0] = 0.25f;
    latest.personLuma[1] = 0.8f;
    latest.frameLuma[2] = 0.5f;

    struct Case { const char* name; double dt; double k1, k2; };
    const Case cases[] = {
        {"60 fps", 1.0 / 60.0, 1.0 - std::exp(-14.0 / 60.0), 1.0 - std::exp(-3.0 / 60.0)},
        {"negative dt", -0.5, 0.0, 0.0},
        {"NaN dt", std::nan(""), 0.0, 0.0},
        {"long pause", 10.0, 1.0, 1.0},
    };
    for (const Case& c : cases) {
        fx::SubjectResult r;  // defaults; no face seen yet
        fx::smoothResultOverTime(r, latest, c.dt);
        const fx::SubjectResult d;
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(r.box[i], d.box[i] + (box[i] - d.box[i]) * c.k1, 1e-6) << c.name << " box " << i;
        EXPECT_NEAR(r.head[0], 0.5 + (0.25 - 0.5) * c.k1, 1e-6) << c.name;
        EXPECT_NEAR(r.personLuma[1], 0.45 + (0.8 - 0.45) * c.k2, 1e-6) << c.name;
        EXPECT_NEAR(r.frameLuma[2], 0.9 + (0.5 - 0.9) * c.k2, 1e-6) << c.name;
        // The first face is taken over whole, whatever dt.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(r.face[i], face[i]) << c.name << " face " << i;
    }
    EXPECT_NEAR(1.0 - std::exp(-14.0 / 60.0), 0.208, 1e-3);

    // A face already seen moves at k1; without a new face it stays put.
    fx::SubjectResult r;
    for (int i = 0; i < 4; ++i) r.face[i] = 0.6f;
    fx::smoothResultOverTime(r, latest, 1.0 / 60.0);
    const double k1 = 1.0 - std::exp(-14.0 / 60.0);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(r.face[i], 0.6 + (face[i] - 0.6) * k1, 1e-6) << "face " << i;
    const std::array<float, 4> before = {r.face[0], r.face[1], r.face[2], r.face[3]};
    latest.hasFace = false;
    fx::smoothResultOverTime(r, latest, 1.0 / 60.0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.face[i], before[static_cast<size_t>(i)]) << "face " << i;
}

}  // namespace
