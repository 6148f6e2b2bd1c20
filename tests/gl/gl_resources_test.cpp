/*
 * Drives the thin GL layer on a real context and checks each result against GL itself, by reading
 * back pixels, querying bindings or comparing live-object counts taken before and after. The
 * fixture captures the log, so failure paths are judged by the lines they write. Objects are made,
 * used and released inside one test while the shared context is current, since their release needs
 * it. The read-back tests follow a record from submission through fence and map to idle, with
 * seams standing in for slow fences and refused maps. The last two tests leave the fixture and
 * check how driver debug messages are routed per context, so they must hand the shared context
 * back as they found it.
 */
#include <EGL/egl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fx/analysis_worker.h"
#include "fx/gl.h"
#include "fx/gl_resources.h"
#include "fx/glsl.h"
#include "gl_debug.h"
#include "plugin/log_queue.h"
#include "support/gl_test_env.h"
#include "support/wait_limit.h"

namespace {

using fx::GlKind;

// Starts each test with a captured log, so the tests can count lines from zero.
class GlResources : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_GL();
        testenv::captureLog();
        fx::flushLog();  // this thread renders: lines are delivered at once
    }
};

// Each dimension is clamped on its own: {-5, 0} gives 1 x 1, while {0, 7} gives 1 x 7. The size
// stored in the texture is the clamped one, not the one asked for.
TEST_F(GlResources, SizesBelowOneBecomeOne) {
    const struct { int w, h; } sizes[] = {{0, 0}, {-5, 0}, {0, 7}};
    for (const auto& s : sizes) {
        fx::Texture t;
        EXPECT_TRUE(t.create(s.w, s.h, GL_R8, true, false, nullptr));
        EXPECT_EQ(t.width, s.w < 1 ? 1 : s.w);
        EXPECT_EQ(t.height, s.h < 1 ? 1 : s.h);
        t.release();
        fx::RenderTarget rt;
        EXPECT_TRUE(rt.create(s.w, s.h, GL_RGBA8, true, false));
        EXPECT_EQ(rt.color.width, s.w < 1 ? 1 : s.w);
        rt.release();
    }
}

// A row here is 3 bytes, not a multiple of GL's default unpack alignment of 4. Under that default
// GL would start the second row at byte 4 and read 5, 6 and a byte past the array, so create has
// to upload with a tighter alignment and then restore 4, which the end of the test checks.
TEST_F(GlResources, OddWidthSingleChannelUploadsTightly) {
    const uint8_t texels[3 * 2] = {1, 2, 3, 4, 5, 6};
    fx::Texture t;
    ASSERT_TRUE(t.create(3, 2, GL_R8, false, false, texels));
    fx::RenderTarget rt;
    ASSERT_TRUE(rt.create(3, 2, GL_R8, false, false));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, rt.fbo);
    // The target's framebuffer is borrowed as a way to read t: its own colour texture is replaced
    // as the attachment but is still owned by rt and goes with rt.release().
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.id, 0);
    uint8_t back[6] = {};
    // The same row padding applies to reading: at alignment 4 the second row would land on bytes 4
    // to 6 and overrun the 6-byte array. The default is put back afterwards because pack state is
    // global to the context.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, 3, 2, GL_RED, GL_UNSIGNED_BYTE, back);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(back[i], texels[i]) << i;
    GLint alignment = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    EXPECT_EQ(alignment, 4);
    rt.release();
    t.release();
}

// ensure is meant to be called every time a target is needed, so it must be free of cost when
// nothing changed and must repair a target that has the right size but no framebuffer.
TEST_F(GlResources, EnsureKeepsMatchingTargetsAndRecreatesBrokenOnes) {
    fx::RenderTarget rt;
    ASSERT_TRUE(rt.ensure(64, 32, GL_RGBA8, true, false));
    const uint32_t fbo = rt.fbo;
    // Both flags are swapped against the first call, yet the framebuffer name stays the same. A
    // caller that wants other flags at the same size and format has to release the target first.
    EXPECT_TRUE(rt.ensure(64, 32, GL_RGBA8, false, true));  // flags alone do not count
    EXPECT_EQ(rt.fbo, fbo);
    EXPECT_TRUE(rt.ensure(64, 33, GL_RGBA8, true, false));
    EXPECT_EQ(rt.color.height, 33);
    // The size and format still match after this, so only a check of the framebuffer name can tell
    // ensure that the target has to be made again.
    glDeleteFramebuffers(1, &rt.fbo);  // simulate a failed creation: no framebuffer
    rt.fbo = 0;
    EXPECT_TRUE(rt.ensure(64, 33, GL_RGBA8, true, false));
    EXPECT_NE(rt.fbo, 0u);
    rt.release();
    // The second release must find zeroed names and do nothing, so owners may release without
    // tracking whether they already did.
    rt.release();
    EXPECT_EQ(rt.fbo, 0u);
    EXPECT_EQ(rt.color.id, 0u);
}

// A target that was never created has no framebuffer name, so bind uses the name passed to it.
// Drawing then lands in the host's framebuffer rather than in framebuffer 0, which may not be what
// the host is showing.
TEST_F(GlResources, BindFallsBackToTheHostFramebuffer) {
    fx::RenderTarget host;
    ASSERT_TRUE(host.create(4, 4, GL_RGBA8, true, false));
    fx::RenderTarget empty;
    empty.bind(host.fbo);
    GLint bound = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(static_cast<uint32_t>(bound), host.fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    host.release();
}

TEST_F(GlResources, ShaderFailuresAreLoggedOncePerStage) {
    const testenv::ExpectedGlErrors compileErrors;  // the driver reports each failed compile too
    // The missing semicolon after vec4(1) makes the fragment stage fail while the vertex stage
    // compiles, so exactly one line is due and it names "fs".
    const std::string badFs = fx::buildPassSource("out vec4 fragColor; void main() { fragColor = vec4(1) }");
    fx::Program p;
    EXPECT_FALSE(p.link(fx::kFullscreenVS, badFs.c_str(), "broken"));
    EXPECT_EQ(p.id, 0u);
    ASSERT_EQ(testenv::loggedLines().size(), 1u);
    EXPECT_TRUE(testenv::startsWith(testenv::loggedLines()[0],
                                    testenv::logText(fx::LogLine::kShaderFailed, "broken", "fs", "")));

    // The captured lines pile up until cleared; without this the next count would include the line
    // from the first link.
    testenv::loggedLines().clear();
    // Both stages are broken, and both are reported by a single link call, vertex first. Link
    // therefore has to compile the second stage even after the first has failed.
    EXPECT_FALSE(p.link("#version 410 core\nvoid main() { nope }", badFs.c_str(), "both"));
    ASSERT_EQ(testenv::loggedLines().size(), 2u);
    EXPECT_TRUE(
        testenv::startsWith(testenv::loggedLines()[0], testenv::logText(fx::LogLine::kShaderFailed, "both", "vs", "")));
    EXPECT_TRUE(
        testenv::startsWith(testenv::loggedLines()[1], testenv::logText(fx::LogLine::kShaderFailed, "both", "fs", "")));
    // A program with no id answers -1, which GL's uniform calls silently ignore, so a caller may
    // look up names after a failed link.
    EXPECT_EQ(p.uniform("uIn"), -1);
}

// A driver's compile log longer than the layer's log buffer (4096 bytes with
// its terminating zero): one line, the driver's text cut, nothing written
// past the buffer (the ASan build sees that).
TEST_F(GlResources, LongCompileLogIsCut) {
    const testenv::ExpectedGlErrors compileErrors;
    std::string body = "out vec4 fragColor; void main() {\n";
    // Each undeclared name is an error of its own. With 300 of them, about 14 characters per
    // message already exceed 4096 bytes.
    for (int i = 0; i < 300; ++i) body += "  fragColor = undeclared" + std::to_string(i) + ";\n";
    const std::string badFs = fx::buildPassSource((body + "}").c_str());
    const char* source = badFs.c_str();
    // The same source is compiled once outside the layer to obtain the driver's whole text, which
    // the logged line is later compared with.
    const GLuint probe = glCreateShader(GL_FRAGMENT_SHADER);
    glShaderSource(probe, 1, &source, nullptr);
    glCompileShader(probe);
    GLint length = 0;
    glGetShaderiv(probe, GL_INFO_LOG_LENGTH, &length);
    // The length GL reports includes the terminating zero and is 0 when there is no log; the
    // minimum of 1 keeps the buffer non-empty in that case.
    std::string driverLog(static_cast<size_t>(std::max(length, 1)), '\0');
    glGetShaderInfoLog(probe, length, nullptr, driverLog.data());
    glDeleteShader(probe);
    // Guards the premise: with a shorter driver log nothing would be cut and the checks below
    // would prove nothing.
    ASSERT_GE(length, 4096) << "the driver's log of 300 errors is shorter than the buffer";

    fx::Program p;
    EXPECT_FALSE(p.link(fx::kFullscreenVS, badFs.c_str(), "long"));
    ASSERT_EQ(testenv::loggedLines().size(), 1u);
    const std::string& line = testenv::loggedLines()[0];
    // Only the first 200 characters are compared, because the logged line ends early and cannot
    // equal the full driver text.
    EXPECT_TRUE(testenv::startsWith(
        line, testenv::logText(fx::LogLine::kShaderFailed, "long", "fs", "") + driverLog.substr(0, 200)));
    EXPECT_LE(line.size(), 2047u) << "the log queue's line limit";
}

TEST_F(GlResources, LinkFailureIsLogged) {
    // Compiles alone, but a stage without main cannot link.
    const char* fs = "#version 410 core\nout vec4 c; void helper() { c = vec4(1); }";
    fx::Program p;
    EXPECT_FALSE(p.link(fx::kFullscreenVS, fs, "unlinked"));
    EXPECT_EQ(p.id, 0u);
    // Checks the last line rather than the count, so a driver that has more to say before the link
    // failure does not break the test.
    ASSERT_FALSE(testenv::loggedLines().empty());
    EXPECT_TRUE(testenv::startsWith(testenv::loggedLines().back(),
                                    testenv::logText(fx::LogLine::kProgramLinkFailed, "unlinked", "")));
}

// Names are looked up once and remembered, including those GL does not know, since an
// optimised-away uniform would otherwise cost a GL query on every frame. Locations belong to one
// linked program, so a relink has to forget them all.
TEST_F(GlResources, UniformCacheHoldsMissesAndEmptiesOnRelink) {
    const std::string fs = fx::buildPassSource(
        "in vec2 vUV; out vec4 fragColor; uniform float uUsed; uniform float uUnused;\n"
        "void main() { fragColor = vec4(uUsed); }");
    fx::Program p;
    ASSERT_TRUE(p.link(fx::kFullscreenVS, fs.c_str(), "cache"));
    EXPECT_GE(p.uniform("uUsed"), 0);
    EXPECT_EQ(p.uniform("uUnused"), -1);
    EXPECT_EQ(p.uniform("uUnused"), -1);
    // Three lookups of two names leave two entries: the repeated miss was answered from the cache.
    EXPECT_EQ(p.uniformCache.size(), 2u) << "a miss is cached, looked up in GL once";
    EXPECT_EQ(p.uniform("uUse"), -1) << "a prefix is not a match";
    ASSERT_TRUE(p.link(fx::kFullscreenVS, fs.c_str(), "cache"));
    EXPECT_TRUE(p.uniformCache.empty());
    p.release();
    p.release();
    EXPECT_EQ(p.uniform("uUsed"), -1);
}

// Locations of the names given to link, in their order; an optimised-away or
// missing name gives -1. A failed link leaves none; release empties them.
TEST_F(GlResources, LinkLocatesTheDeclaredUniforms) {
    const std::string fs = fx::buildPassSource(
        "in vec2 vUV; out vec4 fragColor; uniform float uUsed; uniform vec2 uAlso; uniform float uUnused;\n"
        "void main() { fragColor = vec4(uUsed, uAlso, 1.0); }");
    // The order differs from the order of declaration in the shader, so the checks show that
    // location(i) follows this list. Index 1 is declared but unused, index 3 does not exist in the
    // shader; both give -1.
    const char* const names[] = {"uAlso", "uUnused", "uUsed", "uMissing"};
    fx::Program p;
    ASSERT_TRUE(p.link(fx::kFullscreenVS, fs.c_str(), "located", names));
    ASSERT_EQ(p.locations.size(), 4u);
    EXPECT_EQ(p.location(0), glGetUniformLocation(p.id, "uAlso"));
    EXPECT_GE(p.location(0), 0);
    EXPECT_EQ(p.location(1), -1);
    EXPECT_EQ(p.location(2), glGetUniformLocation(p.id, "uUsed"));
    EXPECT_GE(p.location(2), 0);
    EXPECT_EQ(p.location(3), -1);
    EXPECT_EQ(p.location(4), -1) << "an index past the list";
    EXPECT_TRUE(p.uniformCache.empty()) << "locating does not go through the per-name cache";
    {
        // The inner scope limits the tolerance for driver errors to the one link that is meant to
        // fail.
        const testenv::ExpectedGlErrors compileError;
        EXPECT_FALSE(p.link(fx::kFullscreenVS, "#version 410 core\nvoid main() { nope }", "broken", names));
    }
    // The program was linked before this failure. Keeping its old locations would let a caller set
    // uniforms by numbers that belong to a program no longer there.
    EXPECT_TRUE(p.locations.empty());
    EXPECT_EQ(p.location(0), -1);
    ASSERT_TRUE(p.link(fx::kFullscreenVS, fs.c_str(), "located", names));
    p.release();
    EXPECT_TRUE(p.locations.empty());
}

// Seams for the read-back record: which fences are "finished" and which maps fail.
struct ReadbackSeams {
    // Holds the fence back while false. It cannot make a fence pass early, because poll still asks
    // the real one once this is true.
    bool finished = false;
    bool mapFails = false;
    // Counts how often the record asks, which shows that a ready record stops asking.
    int polls = 0;
    // Static with a void pointer context because the record stores a plain function pointer and a
    // separate context pointer. The short circuit below leaves GL unasked while the fence is held.
    static bool poll(void* context, int, void* fence) {
        auto* s = static_cast<ReadbackSeams*>(context);
        ++s->polls;
        return s->finished && fx::Readback::pollFenceNow(nullptr, 0, fence);
    }
    static bool fails(void* context, int) { return static_cast<ReadbackSeams*>(context)->mapFails; }
};

// The test (never the product) waits for the GPU to pass a read-back's fence:
// a driver that finishes work later than llvmpipe may not have passed it at
// the first poll, even after glFinish.
void waitForFence(const fx::Readback& rb) {
    // A record without a fence has nothing to wait for; the checks that follow in the calling test
    // decide whether that is right.
    if (!rb.fence) return;
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(testenv::kWaitLimit);
    // The flush bit matters: a fence still sitting in an unflushed command queue may never signal,
    // and the wait would run to its limit. The limit is given in nanoseconds, hence the conversion
    // above.
    const GLenum status = glClientWaitSync(static_cast<GLsync>(rb.fence), GL_SYNC_FLUSH_COMMANDS_BIT,
                                           static_cast<GLuint64>(limit.count()));
    EXPECT_TRUE(status == GL_ALREADY_SIGNALED || status == GL_CONDITION_SATISFIED)
        << "waited " << testenv::kWaitLimit.count() << " s for the read-back's fence; it never passed";
}

// Reads a 4 x 2 target through the record; `seams` holds the fence or fails the map.
TEST_F(GlResources, ReadbackCyclesThroughItsStates) {
    using State = fx::Readback::State;
    // Counts are compared relative to these values, so objects owned by others on the shared
    // context do not disturb the test.
    const int buffersBefore = fx::liveGlObjects(GlKind::Buffer);
    const int fencesBefore = fx::liveGlObjects(GlKind::Fence);
    fx::RenderTarget rt;
    ASSERT_TRUE(rt.create(4, 2, GL_RGBA8, true, false));
    glBindFramebuffer(GL_FRAMEBUFFER, rt.fbo);
    glClearColor(1.f, 0.f, 0.f, 1.f);
    glClear(GL_COLOR_BUFFER_BIT);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    constexpr size_t kBytes = 4 * 2 * 4;

    ReadbackSeams seams;
    fx::Readback rb;
    rb.fencePoll = &ReadbackSeams::poll;
    rb.fencePollContext = &seams;
    rb.mapFails = &ReadbackSeams::fails;
    rb.mapFailsContext = &seams;
    ASSERT_TRUE(rb.create(kBytes));
    EXPECT_EQ(fx::liveGlObjects(GlKind::Buffer), buffersBefore + 1);
    // begin leaves the pack buffer bound, so the null pointer given to glReadPixels means offset 0
    // in that buffer and the call need not wait for the GPU. finish then places the fence and
    // unbinds the buffer. The order of the three steps is fixed.
    const auto read = [&] {
        rb.begin();
        glBindFramebuffer(GL_READ_FRAMEBUFFER, rt.fbo);
        glReadPixels(0, 0, 4, 2, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        rb.finish();
    };
    // The map works; the seam fails it; the driver refuses it (the buffer is
    // mapped already: GL_INVALID_OPERATION and a null pointer).
    enum class Map { kWorks, kSeamFails, kDriverFails };
    // One record goes through all three cases in turn, so each round also proves that the previous
    // outcome, a failed map included, left the record fit for another read.
    for (const Map how : {Map::kWorks, Map::kSeamFails, Map::kDriverFails}) {
        SCOPED_TRACE(static_cast<int>(how));
        const bool failMap = how != Map::kWorks;
        read();
        EXPECT_EQ(rb.state, State::InFlight);
        EXPECT_EQ(fx::liveGlObjects(GlKind::Fence), fencesBefore + 1);
        GLint bound = -1;
        glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &bound);
        EXPECT_EQ(bound, 0) << "finish unbinds the pack buffer";
        seams.finished = false;
        EXPECT_FALSE(rb.poll()) << "held by the seam";
        EXPECT_EQ(rb.state, State::InFlight);
        seams.finished = true;
        waitForFence(rb);
        // Taken after the held poll, so the two checks below count exactly one question for the
        // poll that succeeds and none for the repeated poll on a ready record.
        const int polls = seams.polls;
        EXPECT_TRUE(rb.poll());
        EXPECT_EQ(seams.polls, polls + 1);
        EXPECT_EQ(rb.state, State::Ready);
        EXPECT_EQ(fx::liveGlObjects(GlKind::Fence), fencesBefore) << "the passed fence is deleted";
        EXPECT_TRUE(rb.poll()) << "ready stays ready without asking again";
        EXPECT_EQ(seams.polls, polls + 1);

        seams.mapFails = how == Map::kSeamFails;
        std::optional<testenv::ExpectedGlErrors> refusal;
        if (how == Map::kDriverFails) {
            // The tolerance for driver errors is set up only in this round, so an unexpected error
            // in the other two still fails the test.
            refusal.emplace();
            glBindBuffer(GL_PIXEL_PACK_BUFFER, rb.packBuffer);
            // GL allows one mapping of a buffer at a time. Holding one here makes the record's own
            // map in copyOut fail in the driver itself, not in the seam.
            ASSERT_NE(glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, kBytes, GL_MAP_READ_BIT), nullptr);
            glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        }
        std::vector<uint8_t> copy;
        const bool copied =
            rb.copyOut(kBytes, [&](std::span<const uint8_t> bytes) { copy.assign(bytes.begin(), bytes.end()); });
        EXPECT_EQ(copied, !failMap);
        EXPECT_EQ(rb.state, State::Idle) << "idle after a failed map too";
        if (how == Map::kDriverFails) {
            // glGetError returns one recorded error and clears it, so the first call takes the
            // refused map's error and the second shows that nothing else went wrong, such as an
            // unmap after the failed map.
            EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_INVALID_OPERATION)) << "the refused map";
            EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "no other error";
        }
        if (!failMap) {
            ASSERT_EQ(copy.size(), kBytes);
            for (size_t i = 0; i < kBytes; i += 4)
                EXPECT_EQ((std::array<uint8_t, 4>{copy[i], copy[i + 1], copy[i + 2], copy[i + 3]}),
                          (std::array<uint8_t, 4>{255, 0, 0, 255}))
                    << "pixel " << i / 4;
        }
        // With a pack buffer left bound, the host's next glReadPixels would take its pointer as an
        // offset into our buffer.
        glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &bound);
        EXPECT_EQ(bound, 0) << "the host finds no pack buffer of ours bound";
        if (how == Map::kDriverFails) {  // the test's own map ends
            glBindBuffer(GL_PIXEL_PACK_BUFFER, rb.packBuffer);
            // Needed before the record is used again: the read after this loop packs into the same
            // buffer, and GL refuses glReadPixels into a mapped one.
            glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
            glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        }
    }

    // Dropped when ready; released while in flight: fence and buffer go, twice is harmless.
    seams.mapFails = false;
    read();
    waitForFence(rb);
    EXPECT_TRUE(rb.poll());
    rb.drop();
    EXPECT_EQ(rb.state, State::Idle);
    // An idle record has no frame to give, so copyOut returns false and must not call the function
    // at all.
    EXPECT_FALSE(rb.copyOut(kBytes, [](std::span<const uint8_t>) { ADD_FAILURE() << "copied while idle"; }));
    // Released straight after submission, with the fence still pending: release has to delete the
    // fence as well as the buffer, or the fence count below stays one too high.
    read();
    rb.release();
    rb.release();
    EXPECT_EQ(rb.state, State::Idle);
    EXPECT_EQ(rb.packBuffer, 0u);
    EXPECT_EQ(rb.fence, nullptr);
    EXPECT_EQ(rb.fencePollContext, &seams) << "seams survive release";
    EXPECT_EQ(fx::liveGlObjects(GlKind::Buffer), buffersBefore);
    EXPECT_EQ(fx::liveGlObjects(GlKind::Fence), fencesBefore);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    rt.release();
}

// A read-back that completes while the worker holds a frame is dropped, not
// kept for later: the record is free for the next submission, and once the
// worker is idle again that older frame is not handed over.
TEST_F(GlResources, CompletedReadbackIsDroppedWhileTheWorkerIsOccupied) {
    using State = fx::Readback::State;
    constexpr size_t kBytes = 4 * 2 * 4;
    fx::RenderTarget rt;
    ASSERT_TRUE(rt.create(4, 2, GL_RGBA8, true, false));
    fx::Readback rb;
    ASSERT_TRUE(rb.create(kBytes));
    rb.begin();
    glBindFramebuffer(GL_READ_FRAMEBUFFER, rt.fbo);
    glReadPixels(0, 0, 4, 2, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    rb.finish();
    waitForFence(rb);
    // The record has to be ready before the hand-over, otherwise a refusal could just mean that
    // the fence had not passed yet.
    ASSERT_TRUE(rb.poll());

    // No thread: the frame handed over stays waiting, the worker occupied.
    std::atomic<bool> reported{false};
    const fx::AnalysisWorker::Policy policy{fx::LogLine::kAnalysisThreadFailed, fx::LogLine::kAnalysisFrameSkipped,
                                            &reported};
    fx::AnalysisWorker worker(policy);
    // The empty job only serves to occupy the worker's single waiting place.
    ASSERT_TRUE(worker.handOver([] {}));
    int fills = 0;
    const auto fill = [&](std::span<const uint8_t>) { ++fills; };
    // The worker is occupied, so the frame is refused without the fill function being called. The
    // record still goes to idle, which frees it for a newer frame.
    EXPECT_FALSE(fx::handOverReadback(rb, worker, kBytes, fill));
    EXPECT_EQ(rb.state, State::Idle) << "dropped";
    worker.stop();  // idle again
    // Worker and read-back are both idle now, so a false result here can only mean that no frame
    // was kept.
    EXPECT_FALSE(fx::handOverReadback(rb, worker, kBytes, fill)) << "the dropped frame is not handed over later";
    EXPECT_EQ(fills, 0);
    rb.release();
    rt.release();
}

// A sampler the driver does not make is a failed set-up, not a sampler of
// name 0: with no context current (a host that calls at the wrong moment)
// glGenSamplers gives no name.
TEST_F(GlResources, SamplerThatCannotBeMadeIsAFailure) {
    // Both handles are saved first because EGL can no longer name the context once none is
    // current.
    const EGLDisplay display = eglGetCurrentDisplay();
    const EGLContext context = eglGetCurrentContext();
    const int samplersBefore = fx::liveGlObjects(GlKind::Sampler);
    ASSERT_TRUE(eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    uint32_t sampler = 0;
    const bool made = fx::ensureInputSampler(sampler);
    // The context is made current again before the results are checked, since the tests that
    // follow share it.
    ASSERT_TRUE(eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context));
    EXPECT_FALSE(made);
    EXPECT_EQ(sampler, 0u);
    EXPECT_EQ(fx::liveGlObjects(GlKind::Sampler), samplersBefore);
}

TEST_F(GlResources, ResetLeavesDefaults) {
    fx::Texture t;
    ASSERT_TRUE(t.create(2, 2, GL_RGBA8, true, false, nullptr));
    uint32_t sampler = 0;
    ASSERT_TRUE(fx::ensureInputSampler(sampler));
    // Dirties eight texture units with both a texture and a sampler. The two are separate
    // bindings, and a sampler left behind would override the filtering and wrapping of whatever
    // texture the host binds to that unit.
    for (int unit = 0; unit < 8; ++unit) {
        glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
        glBindTexture(GL_TEXTURE_2D, t.id);
        glBindSampler(static_cast<GLuint>(unit), sampler);
    }
    glEnable(GL_BLEND);
    // This and the following settings are all different from GL's defaults, so a state that the
    // reset forgets shows up in the checks below.
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glBlendEquation(GL_FUNC_SUBTRACT);
    glEnable(GL_SCISSOR_TEST);
    glColorMask(GL_FALSE, GL_TRUE, GL_FALSE, GL_TRUE);
    fx::resetGlState();

    GLint v = 0;
    // Read before the loop below, which changes the active unit itself in order to query each
    // unit's bindings.
    glGetIntegerv(GL_ACTIVE_TEXTURE, &v);
    EXPECT_EQ(v, GL_TEXTURE0);
    for (int unit = 0; unit < 8; ++unit) {
        glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &v);
        EXPECT_EQ(v, 0) << "unit " << unit;
        glGetIntegerv(GL_SAMPLER_BINDING, &v);
        EXPECT_EQ(v, 0) << "sampler of unit " << unit;
    }
    glActiveTexture(GL_TEXTURE0);
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST));
    // glBlendFunc set colour and alpha factors together; checking the source on the colour side
    // and the destination on the alpha side touches both halves. The defaults are ONE and ZERO.
    glGetIntegerv(GL_BLEND_SRC_RGB, &v);
    EXPECT_EQ(v, GL_ONE);
    glGetIntegerv(GL_BLEND_DST_ALPHA, &v);
    EXPECT_EQ(v, GL_ZERO);
    glGetIntegerv(GL_BLEND_EQUATION_RGB, &v);
    EXPECT_EQ(v, GL_FUNC_ADD);
    GLboolean mask[4] = {};
    glGetBooleanv(GL_COLOR_WRITEMASK, mask);
    EXPECT_TRUE(mask[0] && mask[1] && mask[2] && mask[3]);
    for (GLenum binding : {GL_CURRENT_PROGRAM, GL_VERTEX_ARRAY_BINDING, GL_PIXEL_PACK_BUFFER_BINDING,
                           GL_PIXEL_UNPACK_BUFFER_BINDING, GL_ARRAY_BUFFER_BINDING}) {
        glGetIntegerv(binding, &v);
        EXPECT_EQ(v, 0) << std::hex << binding;
    }
    t.release();
    fx::releaseSampler(sampler);
    fx::releaseSampler(sampler);  // idempotent
    EXPECT_EQ(sampler, 0u);
}

TEST_F(GlResources, LiveCountsReturnToZero) {
    // The order is texture, framebuffer, program, vertex array; the checks below index this array
    // by position.
    const int before[] = {fx::liveGlObjects(GlKind::Texture), fx::liveGlObjects(GlKind::Framebuffer),
                          fx::liveGlObjects(GlKind::Program), fx::liveGlObjects(GlKind::VertexArray)};
    fx::RenderTarget rt;
    rt.create(8, 8, GL_RGBA8, true, false);
    rt.create(9, 9, GL_RGBA8, true, false);  // create releases first
    uint32_t vao = 0;
    fx::ensureVertexArray(vao);
    // The name is already set, so the second call must keep it; the count rises by one, not two.
    fx::ensureVertexArray(vao);
    EXPECT_EQ(fx::liveGlObjects(GlKind::Texture), before[0] + 1);
    EXPECT_EQ(fx::liveGlObjects(GlKind::Framebuffer), before[1] + 1);
    EXPECT_EQ(fx::liveGlObjects(GlKind::VertexArray), before[3] + 1);
    rt.release();
    fx::releaseVertexArray(vao);
    fx::releaseVertexArray(vao);
    EXPECT_EQ(fx::liveGlObjects(GlKind::Texture), before[0]);
    EXPECT_EQ(fx::liveGlObjects(GlKind::Framebuffer), before[1]);
    // Nothing here makes a program, so its count must not move when other kinds are created and
    // released.
    EXPECT_EQ(fx::liveGlObjects(GlKind::Program), before[2]);
    EXPECT_EQ(fx::liveGlObjects(GlKind::VertexArray), before[3]);
}

// Our name's neighbour in memory holds the host's vertex array (made right
// after ours, so its name is likely the next one too): releasing ours must
// delete exactly one name.
TEST_F(GlResources, ReleasingOurVertexArrayLeavesTheHostsAlive) {
    // The array puts the two names side by side in memory, so a delete call with a count above one
    // would read the host's name as well.
    uint32_t names[2] = {};
    ASSERT_TRUE(fx::ensureVertexArray(names[0]));
    // Made with plain GL calls, as a host would, so the layer has no part in its lifetime and the
    // test deletes it itself.
    glGenVertexArrays(1, &names[1]);
    glBindVertexArray(names[1]);  // a name is a vertex array once bound
    glBindVertexArray(0);
    fx::releaseVertexArray(names[0]);
    EXPECT_EQ(names[0], 0u);
    EXPECT_TRUE(glIsVertexArray(names[1])) << "the host's vertex array " << names[1] << " was deleted";
    glDeleteVertexArrays(1, &names[1]);
}

// Every setter reaches a uniform at location 0, the first one a driver hands
// out: the program's only uniform, placed there explicitly where the driver
// allows it (a single uniform gets location 0 from every driver we know).
TEST_F(GlResources, SettersReachAUniformAtLocationZero) {
    bool explicitLocations = false;
    GLint extensions = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &extensions);
    // A core profile has no single extension string, so the names are fetched one by one.
    for (GLint i = 0; i < extensions; ++i)
        explicitLocations |= std::strcmp(reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, GLuint(i))),
                                         "GL_ARB_explicit_uniform_location") == 0;
    // Static, so that the lambdas below can use the arrays without capturing them; only a lambda
    // without captures converts to the plain function pointer in the table.
    static const float kArray[2] = {0.2f, 0.6f}, kVec3[3] = {0.2f, 0.4f, 0.6f}, kVec4[4] = {0.2f, 0.4f, 0.6f, 0.8f};
    const struct {
        const char* setter;
        // Inserted after "uniform " in the shader; each declaration matches the type that the
        // setter under test writes.
        const char* declaration;  // of uOnly
        const char* colour;
        void (*set)();
        // The colour read back from an 8-bit target, value times 255: 0.2 gives 51, 0.4 gives 102,
        // 0.6 gives 153 and 0.8 gives 204. Components fixed at 1.0 in the shader give 255.
        std::array<uint8_t, 4> want;
    } cases[] = {
        {"int", "int uOnly", "vec4(float(uOnly) / 255.0)", [] { fx::setUniform(0, int32_t{51}); }, {51, 51, 51, 51}},
        {"float", "float uOnly", "vec4(uOnly)", [] { fx::setUniform(0, 0.2f); }, {51, 51, 51, 51}},
        {"two floats",
         "vec2 uOnly",
         "vec4(uOnly, 1.0, 1.0)",
         [] { fx::setUniform(0, 0.2f, 0.4f); },
         {51, 102, 255, 255}},
        {"four floats", "vec4 uOnly", "uOnly", [] { fx::setUniform(0, 0.2f, 0.4f, 0.6f, 0.8f); }, {51, 102, 153, 204}},
        {"Vec3", "vec3 uOnly", "vec4(uOnly, 1.0)", [] { fx::setUniformVec3(0, kVec3); }, {51, 102, 153, 255}},
        {"Vec4", "vec4 uOnly", "uOnly", [] { fx::setUniformVec4(0, kVec4); }, {51, 102, 153, 204}},
        {"Array",
         "float uOnly[2]",
         "vec4(uOnly[0], uOnly[1], 1.0, 1.0)",
         [] { fx::setUniformArray(0, kArray, 2); },
         {51, 153, 255, 255}},
    };
    fx::RenderTarget rt;
    ASSERT_TRUE(rt.create(1, 1, GL_RGBA8, false, false));
    uint32_t vao = 0;
    ASSERT_TRUE(fx::ensureVertexArray(vao));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setter);
        // GLSL 4.10 has no explicit uniform locations of its own, so the layout qualifier needs
        // the extension, and the extension line has to come before the declaration.
        const std::string fs =
            std::string("#version 410 core\n") +
            (explicitLocations ? "#extension GL_ARB_explicit_uniform_location : require\nlayout(location = 0) " : "") +
            "uniform " + c.declaration + ";\nout vec4 fragColor;\nvoid main() { fragColor = " + c.colour + "; }\n";
        fx::Program p;
        ASSERT_TRUE(p.link(fx::kFullscreenVS, fs.c_str(), "location-zero"));
        // Stops the case here if the premise fails, because the setters below write to location 0
        // by number.
        ASSERT_EQ(glGetUniformLocation(p.id, "uOnly"), 0) << "the driver put the only uniform elsewhere";
        glBindFramebuffer(GL_FRAMEBUFFER, rt.fbo);
        glViewport(0, 0, 1, 1);
        // Uniform calls act on the program in use, so this has to come before the setter.
        glUseProgram(p.id);
        c.set();
        fx::drawFullscreenTriangle(vao);
        std::array<uint8_t, 4> got{};
        glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
        EXPECT_EQ(got, c.want);
        // GL puts off deleting a program that is still in use, so it is unbound before its
        // release.
        glUseProgram(0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        p.release();
    }
    fx::releaseVertexArray(vao);
    rt.release();
}

}  // namespace

namespace {

// The driver's reports reach the tests: an invalid enum is reported as an
// error through the debug output, which would fail any test not expecting it.
TEST(GlDebugOutput, DriverErrorsReachTheTests) {
    REQUIRE_GL();
    // Without this the error provoked on purpose would fail the test itself.
    const testenv::ExpectedGlErrors provoked;
    const size_t before = testenv::glDriverMessages().size();
    glEnable(0x7FFF);  // no such capability
    // Also clears the error, so it does not turn up in a later test's check.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_INVALID_ENUM));
    ASSERT_GT(testenv::glDriverMessages().size(), before) << "no debug output from the driver";
    // The newest message is the one just provoked; its text starts with the type and then the
    // severity.
    EXPECT_TRUE(testenv::startsWith(testenv::glDriverMessages().back(), "error, high"))
        << testenv::glDriverMessages().back();
}

}  // namespace

namespace {

int otherContextErrors = 0;
// Counts serious messages only, so a driver's notes and hints cannot upset the exact count of one
// that the test expects.
void countOtherContextMessage(const fxhost::GlDebugMessage& message, void* counter) {
    if (fxhost::isSeriousGlMessage(message)) ++*static_cast<int*>(counter);
}

// A second context with a sink of its own, as a host with two layers on two
// contexts makes: each context's reports go to its own sink, and the shared
// context's still fail the tests once the second one is gone.
TEST(GlDebugOutput, EachContextKeepsItsOwnSink) {
    REQUIRE_GL();
    const EGLDisplay display = eglGetCurrentDisplay();
    const EGLContext home = eglGetCurrentContext();
    EGLint id = 0;
    ASSERT_TRUE(eglQueryContext(display, home, EGL_CONFIG_ID, &id));
    // A config id names exactly one config, so the second context is made from the same one as the
    // shared context.
    const EGLint byId[] = {EGL_CONFIG_ID, id, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    ASSERT_TRUE(eglChooseConfig(display, byId, &config, 1, &count) && count == 1);
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                 4,
                                 EGL_CONTEXT_MINOR_VERSION,
                                 1,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                 EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                 EGL_CONTEXT_OPENGL_DEBUG,
                                 EGL_TRUE,
                                 EGL_NONE};
    // EGL_NO_CONTEXT as the share context keeps the two apart: they have no GL objects in common.
    const EGLContext other = eglCreateContext(display, config, EGL_NO_CONTEXT, attributes);
    ASSERT_NE(other, EGL_NO_CONTEXT);
    // Reading the error also clears it, so each provocation starts from a clean state and its
    // result speaks for itself.
    const auto provoke = [] {
        glEnable(0x7FFF);  // no such capability
        return glGetError() == GL_INVALID_ENUM;
    };
    const testenv::ExpectedGlErrors provoked;
    std::vector<std::string>& shared = testenv::glDriverMessages();

    ASSERT_TRUE(eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, other));
    otherContextErrors = 0;
    // Debug output is set for the context that is current, which is why the second context is made
    // current first.
    ASSERT_TRUE(fxhost::enableGlDebugOutput(&countOtherContextMessage, &otherContextErrors));
    size_t before = shared.size();
    EXPECT_TRUE(provoke());
    EXPECT_EQ(otherContextErrors, 1) << "the second context's error did not reach its sink";
    EXPECT_EQ(shared.size(), before) << "the second context's error reached the shared context's sink";

    ASSERT_TRUE(eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, home));
    // Taken afresh after each switch, so that each check covers just the one error provoked after
    // it.
    before = shared.size();
    EXPECT_TRUE(provoke());
    EXPECT_EQ(shared.size(), before + 1) << "with a second sink set, the shared context's error was lost";
    EXPECT_EQ(otherContextErrors, 1) << "the shared context's error reached the second context's sink";

    ASSERT_TRUE(eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, other));
    // Has to happen while the second context is current. The error is still raised in GL
    // afterwards, as provoke confirms, but no longer reaches the counter.
    fxhost::disableGlDebugOutput();
    EXPECT_TRUE(provoke());
    EXPECT_EQ(otherContextErrors, 1) << "a context whose output was disabled still reports";
    // EGL keeps a destroyed context alive for as long as it is current, so the shared one takes
    // over before the destruction.
    ASSERT_TRUE(eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, home));
    eglDestroyContext(display, other);

    before = shared.size();
    EXPECT_TRUE(provoke());
    EXPECT_EQ(shared.size(), before + 1) << "after the second context was disabled and destroyed, the shared "
                                            "context's error was lost";
}

}  // namespace
