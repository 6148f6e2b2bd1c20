// Analysers on a host that never flushes, under a driver that starts work only
// when it is flushed. Mesa llvmpipe runs a read-back at once, so it never shows
// a fence that is never submitted; this file makes the driver lazy instead:
// a fence made since the last glFlush reports "not yet" to every poll without
// the flush flag. An analyser that does not flush its own fence then waits
// for its result for ever.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <map>
#include <thread>

#include "analysis/depth.h"
#include "fx/gl.h"
#include "gl/fake_depth_net.h"
#include "subject/subject.h"
#include "support/gl_frames.h"
#include "support/gl_test_env.h"
#include "support/wait.h"

namespace {

int flushCount = 0;  // glFlush calls in this process, rendering thread only

}  // namespace

// Every glFlush of this test program, the analysers' included, comes here
// first: counted, then passed on to the driver.
extern "C" void glFlush() {
    ++flushCount;
    using Flush = void (*)();
    static const auto driverFlush = reinterpret_cast<Flush>(dlsym(RTLD_NEXT, "glFlush"));
    if (driverFlush) driverFlush();
}

namespace {

// Installs the lazy fences for its lifetime.
class LazyFences {
public:
    LazyFences() : fenceSync_(__glewFenceSync), clientWaitSync_(__glewClientWaitSync) {
        self_ = this;
        __glewFenceSync = &fenceSync;
        __glewClientWaitSync = &clientWaitSync;
    }
    ~LazyFences() {
        __glewFenceSync = fenceSync_;
        __glewClientWaitSync = clientWaitSync_;
        self_ = nullptr;
    }
    LazyFences(const LazyFences&) = delete;
    LazyFences& operator=(const LazyFences&) = delete;

    int fences = 0;     // made while installed
    int heldPolls = 0;  // polls answered "not yet" for want of a flush

private:
    static GLsync GLAPIENTRY fenceSync(GLenum condition, GLbitfield flags) {
        const GLsync sync = self_->fenceSync_(condition, flags);
        self_->flushesAtFence_[sync] = flushCount;
        ++self_->fences;
        return sync;
    }
    static GLenum GLAPIENTRY clientWaitSync(GLsync sync, GLbitfield flags, GLuint64 timeout) {
        const auto made = self_->flushesAtFence_.find(sync);
        if (made != self_->flushesAtFence_.end() && made->second == flushCount &&
            (flags & GL_SYNC_FLUSH_COMMANDS_BIT) == 0) {
            ++self_->heldPolls;
            return GL_TIMEOUT_EXPIRED;
        }
        return self_->clientWaitSync_(sync, flags, timeout);
    }

    static LazyFences* self_;
    PFNGLFENCESYNCPROC fenceSync_;
    PFNGLCLIENTWAITSYNCPROC clientWaitSync_;
    std::map<GLsync, int> flushesAtFence_;  // glFlush count when each fence was made
};
LazyFences* LazyFences::self_ = nullptr;

// The host: frames at 60 per second, no glFlush or glFinish between them.
// Each case runs frames until its analyser has taken a result over.
TEST(UnflushedHost, AnalyserResultsStillArrive) {
    REQUIRE_GL();
    const testenv::InputTexture input(64, 48, testenv::solid(64, 48, {120, 100, 90, 255}));
    const testenv::HostTarget host(16, 16);
    struct Case {
        const char* name;
        bool subject;
    };
    for (const Case c : {Case{"depth", false}, Case{"subject", true}}) {
        testenv::FakeDepthNet net(testenv::kHalfOne, testenv::kHalfZero);
        fx::Depth depth;
        depth.model = &net.desc;
        fx::Subject subject;
        LazyFences lazy;
        ASSERT_TRUE(c.subject ? subject.init() : depth.init()) << c.name;
        bool arrived = false;
        testenv::Wait wait(std::string(c.name) + ": a result through fences nobody flushed");
        for (int frame = 0; !arrived && wait.more(); ++frame) {
            const double time = frame / 60.0;
            if (c.subject) {
                subject.update(input.id, 1.f, 1.f, 64, 48, fx::Subject::kModeAiPerson, 0.2f, false, time, 1.0 / 60.0,
                               host.fbo);
                arrived = subject.hasTakenOverResult();
            } else {
                depth.update(input.id, 1.f, 1.f, time, host.fbo);
                arrived = depth.valid;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(arrived) << c.name << " (" << lazy.fences << " fences, " << lazy.heldPolls
                             << " polls held for want of a flush)";
        EXPECT_GT(lazy.fences, 0) << c.name << ": the lazy driver was not in use";
        if (c.subject)
            subject.deinit();
        else
            depth.release();
    }
}

}  // namespace
