#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "analysis/depth.h"
#include "fx/fault_injection.h"
#include "fx/gl.h"
#include "gl/fake_depth_net.h"
#include "gl_surfaces.h"
#include "image_io.h"
#include "plugin/log_queue.h"
#include "support/gl_test_env.h"
#include "support/prerequisites.h"
#include "support/wait.h"

namespace {

constexpr int kSide = testenv::kDepthSide;
using testenv::FakeDepthNet;
using testenv::kHalfInf;
using testenv::kHalfNaN;
using testenv::kHalfOne;
using testenv::kHalfZero;

// Half-precision bits of a small exactly representable value (tests only).
uint16_t half(float v) {
    if (v == 1.0f) return kHalfOne;
    if (v == 2.5f) return 0x4100;
    if (v == 3.0f) return 0x4200;
    ADD_FAILURE() << "no half for " << v;
    return 0;
}

struct Source {
    fx::Texture texture;
    // Texture of w x h RGBA8 texels from `texel(x, y)`, y = 0 the bottom row.
    Source(int w, int h, const std::function<std::array<uint8_t, 4>(int, int)>& texel) {
        std::vector<uint8_t> pixels(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const auto t = texel(x, y);
                std::copy(t.begin(), t.end(), &pixels[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4]);
            }
        EXPECT_TRUE(texture.create(w, h, GL_RGBA8, true, false, pixels.data()));
    }
    ~Source() { texture.release(); }  // test fixture: the context outlives it
};

std::vector<uint8_t> readR8(uint32_t texture) {
    std::vector<uint8_t> bytes(static_cast<size_t>(kSide) * kSide);
    fxhost::readTexture(texture, kSide, kSide, GL_RED, GL_UNSIGNED_BYTE, bytes.data());
    return bytes;
}

int32_t publishedResults(fx::Depth& d) {
    std::lock_guard<std::mutex> lock(d.worker.mutex);
    return d.resultSerial;
}

bool workerIdle(fx::Depth& d) {
    std::lock_guard<std::mutex> lock(d.worker.mutex);
    return !d.worker.framePending && !d.worker.busy;
}

// Calls update at a fixed time (so no new request is due) until `serial`
// results have been uploaded and the worker is idle again.
void pumpUntilUploaded(fx::Depth& d, uint32_t source, double time, int32_t serial) {
    testenv::Wait wait("depth result " + std::to_string(serial) + " uploaded and the worker idle, at t " +
                       std::to_string(time));
    while (d.uploadedSerial < serial || !workerIdle(d) || d.readBuffer.fence != nullptr) {
        if (!wait.more()) return;
        d.update(source, 1.0f, 1.0f, time, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class DepthGl : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_GL();
        testenv::captureLog();
        fx::flushLog();
    }
    std::vector<std::string> flushedLines() {
        fx::flushLog();
        return testenv::loggedLines();
    }
};

TEST_F(DepthGl, UpdateBeforeInitTouchesNothing) {
    fx::RenderTarget host;
    ASSERT_TRUE(host.create(8, 8, GL_RGBA8, true, false));
    glBindFramebuffer(GL_FRAMEBUFFER, host.fbo);
    fx::Depth d;
    d.update(0, 1.0f, 1.0f, 1.0, 0);
    GLint bound = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(static_cast<uint32_t>(bound), host.fbo);
    EXPECT_FALSE(d.worker.joinable());
    EXPECT_EQ(d.lastRequest, -1.0);
    d.release();
    host.release();
}

// Output = R: four horizontal bands of red 40, 80, 160, 240 (bottom to top)
// give the 2 % and 98 % points 40/255 and 240/255 and bytes
// 255 (240 - R) / 200 per band, in the source's own orientation. The source
// is larger than the used part, which is filled with red 255.
TEST_F(DepthGl, SmallerOutputIsBrighterInTheSourcesOrientation) {
    const int bandRed[4] = {40, 80, 160, 240};
    Source src(256, 256, [&](int x, int y) -> std::array<uint8_t, 4> {
        if (x >= kSide || y >= kSide) return {255, 255, 255, 255};
        return {static_cast<uint8_t>(bandRed[y / 56]), 10, 200, 255};
    });
    FakeDepthNet net(kHalfOne, kHalfZero);
    fx::Depth d;
    d.model = &net.desc;
    ASSERT_TRUE(d.init());
    fx::RenderTarget host;
    ASSERT_TRUE(host.create(8, 8, GL_RGBA8, true, false));
    const float used = static_cast<float>(kSide) / 256.0f;
    d.update(src.texture.id, used, used, 0.0, host.fbo);
    GLint bound = 0, program = -1, viewport[4] = {};
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(static_cast<uint32_t>(bound), host.fbo);
    EXPECT_EQ(program, 0);
    EXPECT_EQ(viewport[2], kSide);
    EXPECT_EQ(viewport[3], kSide);
    EXPECT_EQ(d.lastRequest, 0.0);
    for (testenv::Wait wait("the first depth result"); d.uploadedSerial < 1;) {
        ASSERT_TRUE(wait.more());
        d.update(src.texture.id, used, used, 0.0, host.fbo);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(d.valid);
    const auto bytes = readR8(d.depthTexture.id);
    for (int y = 0; y < kSide; ++y) {
        if (y % 56 < 2 || y % 56 > 53) continue;  // band edges blend under bilinear taps
        const double want = std::round(255.0 * (240.0 - bandRed[y / 56]) / 200.0);
        for (int x = 1; x < kSide - 1; ++x) {
            const int got = bytes[static_cast<size_t>(y) * kSide + static_cast<size_t>(x)];
            ASSERT_NEAR(got, want, 1.0) << "x " << x << " y " << y;
        }
    }
    d.release();
    EXPECT_FLOAT_EQ(d.range.low, 40.0f / 255.0f);
    EXPECT_FLOAT_EQ(d.range.high, 240.0f / 255.0f);
    host.release();
}

// Constant outputs read 255 (the range is widened above them); non-finite
// outputs fall back to the range 1..4 and map to 0.
TEST_F(DepthGl, ConstantAndNonFiniteOutputs) {
    FakeDepthNet constant(kHalfZero, half(2.5f));
    FakeDepthNet infinite(kHalfZero, kHalfInf);
    FakeDepthNet nan(kHalfZero, kHalfNaN);
    const struct {
        const char* name;
        const fx::ModelDesc* model;
        float low, high;
        int byte;
    } cases[] = {
        {"constant 2.5", &constant.desc, 2.5f, 2.8f, 255},
        {"infinite", &infinite.desc, 1.0f, 4.0f, 0},
        {"nan", &nan.desc, 1.0f, 4.0f, 0},
    };
    Source src(32, 32, [](int x, int y) -> std::array<uint8_t, 4> {
        return {static_cast<uint8_t>(x * 8), static_cast<uint8_t>(y * 8), 90, 255};
    });
    for (const auto& c : cases) {
        fx::Depth d;
        d.model = c.model;
        ASSERT_TRUE(d.init());
        d.update(src.texture.id, 1.0f, 1.0f, 0.0, 0);
        pumpUntilUploaded(d, src.texture.id, 0.0, 1);
        const auto bytes = readR8(d.depthTexture.id);
        for (size_t i = 0; i < bytes.size(); ++i)
            ASSERT_EQ(bytes[i], c.byte) << c.name << " texel " << i % kSide << "," << i / kSide;
        d.release();
        EXPECT_FLOAT_EQ(d.range.low, c.low) << c.name;
        EXPECT_FLOAT_EQ(d.range.high, c.high) << c.name;
    }
}

bool allZero(const fx::ModelDesc& m) {
    for (int32_t i = 0; i < m.weightCount; ++i)
        if (m.weights[i] != 0) return false;
    return true;
}

// The embedded network through the whole worker. With the all-zero placeholder
// block its output is 0 everywhere: one constant, so every texel reads 255.
// With trained weights, a beach photograph must come out with the sky (top
// fifth) clearly farther, i.e. darker, than the sand in front (bottom fifth).
TEST_F(DepthGl, EmbeddedNetworkThroughTheWorker) {
    const bool placeholder = allZero(fx::kDepthModel);
    fxhost::Image photo;
    std::string error;
    const std::string path = testenv::mediaPath("anne_helene.jpg");
    if (!placeholder && (path.empty() || !fxhost::loadImage(path, photo, error)))
        SKIP_OR_FAIL_IN_CI() << "no test photograph: " << error;
    if (placeholder) photo = {16, 16, std::vector<uint8_t>(16 * 16 * 4, 200)};
    const std::vector<uint8_t> pixels = fxhost::toGlPixels(photo);
    fx::Texture src;
    ASSERT_TRUE(src.create(photo.width, photo.height, GL_RGBA8, true, false, pixels.data()));
    fx::Depth d;
    ASSERT_TRUE(d.init());
    d.update(src.id, 1.0f, 1.0f, 0.0, 0);
    pumpUntilUploaded(d, src.id, 0.0, 1);
    const auto bytes = readR8(d.depthTexture.id);
    d.release();
    src.release();
    if (placeholder) {
        for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 255) << "texel " << i;
        EXPECT_FLOAT_EQ(d.range.low, 0.0f);
        EXPECT_FLOAT_EQ(d.range.high, 0.3f);
        return;
    }
    // Texture rows run bottom-up: rows 0..44 are the bottom fifth of the picture.
    const auto meanOfRows = [&](int first, int last) {
        double sum = 0;
        for (int y = first; y < last; ++y)
            for (int x = 0; x < kSide; ++x) sum += bytes[static_cast<size_t>(y) * kSide + static_cast<size_t>(x)];
        return sum / ((last - first) * kSide);
    };
    const double ground = meanOfRows(0, 45), sky = meanOfRows(kSide - 45, kSide);
    EXPECT_GT(ground, sky + 60.0) << "bottom fifth " << ground << ", top fifth " << sky;
}

// Output = R of a uniform source: red 51 then 102 gives ranges (0.2, 0.5)
// and (0.4, 0.7); the second is smoothed to (0.26, 0.56).
TEST_F(DepthGl, RangeIsSmoothedOverFramesAndKeptAcrossRelease) {
    auto uniformRed = [](uint8_t red) {
        return [red](int, int) -> std::array<uint8_t, 4> { return {red, 0, 0, 255}; };
    };
    Source dark(16, 16, uniformRed(51));
    Source light(16, 16, uniformRed(102));
    FakeDepthNet net(kHalfOne, kHalfZero);
    fx::Depth d;
    d.model = &net.desc;
    ASSERT_TRUE(d.init());
    d.update(dark.texture.id, 1.0f, 1.0f, 0.0, 0);
    pumpUntilUploaded(d, dark.texture.id, 0.0, 1);
    d.update(light.texture.id, 1.0f, 1.0f, 0.5, 0);
    pumpUntilUploaded(d, light.texture.id, 0.5, 2);
    const double low = 0.2 + 0.3 * (0.4 - 0.2), high = 0.5 + 0.3 * (0.7 - 0.5);
    EXPECT_EQ(readR8(d.depthTexture.id)[0], std::round(255.0 * (high - 0.4) / (high - low)));
    d.release();
    EXPECT_NEAR(d.range.low, low, 1e-6);
    EXPECT_NEAR(d.range.high, high, 1e-6);

    // A new run starts from the kept range: constant 3 moves it only 30 %.
    FakeDepthNet three(kHalfZero, half(3.0f));
    d.model = &three.desc;
    ASSERT_TRUE(d.init());
    d.update(dark.texture.id, 1.0f, 1.0f, 0.0, 0);
    pumpUntilUploaded(d, dark.texture.id, 0.0, 3);
    EXPECT_EQ(readR8(d.depthTexture.id)[0], 0);  // 3 lies beyond the smoothed high point
    d.release();
    EXPECT_NEAR(d.range.low, low + 0.3 * (3.0 - low), 1e-5);
    EXPECT_NEAR(d.range.high, high + 0.3 * (3.3 - high), 1e-5);
}

// At 60 frames per second requests come at least 0.125 s apart, and each
// only once the previous one has been read back, analysed and published.
TEST_F(DepthGl, RequestsAreSpacedWithOneFrameInFlight) {
    Source src(16, 16, [](int, int) -> std::array<uint8_t, 4> { return {128, 0, 0, 255}; });
    FakeDepthNet net(kHalfOne, kHalfZero);
    fx::Depth d;
    d.model = &net.desc;
    ASSERT_TRUE(d.init());
    std::vector<double> requests;
    for (int frame = 0; frame < 120; ++frame) {
        const double t = frame / 60.0;
        const int32_t publishedBefore = publishedResults(d);
        d.update(src.texture.id, 1.0f, 1.0f, t, 0);
        if (d.lastRequest == t) {
            if (!requests.empty()) {
                EXPECT_GE(t - requests.back(), 0.125 - 1e-12) << "frame " << frame;
            }
            EXPECT_EQ(publishedBefore, static_cast<int32_t>(requests.size())) << "frame " << frame;
            requests.push_back(t);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    EXPECT_GE(requests.size(), 3u);
    EXPECT_LE(requests.size(), 16u);
    d.release();
}

TEST_F(DepthGl, ClockGoingBackRequestsAtOnce) {
    Source src(16, 16, [](int, int) -> std::array<uint8_t, 4> { return {128, 0, 0, 255}; });
    FakeDepthNet net(kHalfOne, kHalfZero);
    fx::Depth d;
    d.model = &net.desc;
    ASSERT_TRUE(d.init());
    d.update(src.texture.id, 1.0f, 1.0f, 10.0, 0);
    pumpUntilUploaded(d, src.texture.id, 10.0, 1);
    const struct {
        double time;
        bool request;
    } steps[] = {{10.1, false}, {10.125, true}, {9.0, true}, {9.05, false}, {2.0, true}};
    int32_t serial = 1;
    double last = 10.0;
    for (const auto& s : steps) {
        d.update(src.texture.id, 1.0f, 1.0f, s.time, 0);
        EXPECT_EQ(d.lastRequest, s.request ? s.time : last) << "t " << s.time;
        if (s.request) {
            last = s.time;
            pumpUntilUploaded(d, src.texture.id, s.time, ++serial);
        }
    }
    d.release();
}

// A worker that dies leaves its frame pending: at most one more read-back, no
// further requests, no results, one log line; release and init start afresh.
TEST_F(DepthGl, WorkerFailuresAreLoggedOnceAndStopResults) {
    FakeDepthNet empty(kHalfOne, kHalfZero);
    empty.desc.opCount = 0;
    FakeDepthNet wrongOutput(kHalfOne, kHalfZero);
    wrongOutput.tensors[1] = {1, 112, 112, 1};
    FakeDepthNet hugeTensor(kHalfOne, kHalfZero);
    hugeTensor.tensors[1] = {1, -1, kSide, 1};  // the executor throws while loading
    const struct {
        const char* name;
        const fx::ModelDesc* model;
        const char* line;
    } cases[] = {
        {"no operators", &empty.desc, "depth model failed to load"},
        {"output not 224 x 224", &wrongOutput.desc, "depth model failed to load"},
        {"throws while loading", &hugeTensor.desc, "depth analysis stopped (exception)"},
    };
    Source src(16, 16, [](int, int) -> std::array<uint8_t, 4> { return {128, 0, 0, 255}; });
    for (const auto& c : cases) {
        testenv::captureLog();
        fx::Depth d;
        d.model = c.model;
        ASSERT_TRUE(d.init());
        for (int frame = 0; frame < 10; ++frame) {
            d.update(src.texture.id, 1.0f, 1.0f, frame * 0.25, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(d.lastRequest, 0.0) << c.name;
        EXPECT_FALSE(d.valid) << c.name;
        EXPECT_TRUE(d.worker.joinable()) << c.name;  // the handle stays: no restart
        d.release();
        const auto lines = flushedLines();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0], c.line) << c.name;
        // After release and init a new worker starts (and fails the same way).
        ASSERT_TRUE(d.init());
        d.update(src.texture.id, 1.0f, 1.0f, 0.0, 0);
        EXPECT_TRUE(d.worker.joinable()) << c.name;
        d.release();
        EXPECT_EQ(flushedLines(), (std::vector<std::string>{c.line, c.line})) << c.name;
    }
}

int refusals = 0;
void refuseOnce() {
    if (refusals++ == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

TEST_F(DepthGl, RefusedThreadIsLoggedAndRetried) {
    Source src(16, 16, [](int, int) -> std::array<uint8_t, 4> { return {128, 0, 0, 255}; });
    FakeDepthNet net(kHalfOne, kHalfZero);
    fx::Depth d;
    d.model = &net.desc;
    refusals = 0;
    d.worker.beforeStart = refuseOnce;
    ASSERT_TRUE(d.init());
    d.update(src.texture.id, 1.0f, 1.0f, 0.0, 0);
    EXPECT_FALSE(d.worker.joinable());
    EXPECT_EQ(d.lastRequest, -1.0);  // returned before any request
    EXPECT_EQ(flushedLines(), std::vector<std::string>{"cannot start depth thread"});
    d.update(src.texture.id, 1.0f, 1.0f, 0.02, 0);
    EXPECT_TRUE(d.worker.joinable());
    EXPECT_EQ(d.lastRequest, 0.02);
    d.release();
}

// A depth texture the driver refuses (no storage) fails the set-up: nothing
// would receive the results; the next set-up with storage succeeds.
TEST_F(DepthGl, RefusedDepthTextureFailsInit) {
    FakeDepthNet net(kHalfOne, kHalfZero);
    fx::Depth d;
    d.model = &net.desc;
    fx::faults::arm(fx::faults::Fault::kTextureStorage);
    const bool made = d.init();
    fx::faults::disarm();
    EXPECT_FALSE(made);
    EXPECT_FALSE(d.ready);
    d.release();
    EXPECT_TRUE(d.init());
    d.release();
}

TEST_F(DepthGl, ReleaseFreesEverythingAndIsIdempotent) {
    using fx::GlKind;
    const GlKind kinds[] = {GlKind::Texture,     GlKind::Framebuffer, GlKind::Program,
                            GlKind::VertexArray, GlKind::Buffer,      GlKind::Fence};
    constexpr int kKinds = 6;
    int before[kKinds];
    for (int k = 0; k < kKinds; ++k) before[k] = fx::liveGlObjects(kinds[k]);
    Source src(16, 16, [](int, int) -> std::array<uint8_t, 4> { return {128, 0, 0, 255}; });
    const int withSource = fx::liveGlObjects(GlKind::Texture);
    FakeDepthNet net(kHalfOne, kHalfZero);
    fx::Depth d;
    d.model = &net.desc;
    ASSERT_TRUE(d.init());
    d.update(src.texture.id, 1.0f, 1.0f, 0.0, 0);  // leaves a read-back in flight
    EXPECT_NE(d.readBuffer.fence, nullptr);
    d.release();
    d.release();
    EXPECT_FALSE(d.ready);
    EXPECT_FALSE(d.valid);
    EXPECT_EQ(d.readBuffer.fence, nullptr);
    EXPECT_EQ(d.readBuffer.packBuffer, 0u);
    EXPECT_FALSE(d.worker.joinable());
    EXPECT_EQ(fx::liveGlObjects(GlKind::Texture), withSource);
    for (int k = 1; k < kKinds; ++k) EXPECT_EQ(fx::liveGlObjects(kinds[k]), before[k]) << k;
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    src.texture.release();
    EXPECT_EQ(fx::liveGlObjects(GlKind::Texture), before[0]);
}

}  // namespace
