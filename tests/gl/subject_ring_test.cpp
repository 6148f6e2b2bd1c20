// The rendering side of the analyser under a controlled GPU: read-back fences
// are polled through a hook that holds or releases each ring slot, so the
// submission pacing, the ring, the hand-over rules, the mode switches and the
// take-over and smoothing of results can be driven frame by frame. (On Mesa
// llvmpipe every read-back has finished by the first poll, so the real fence
// never shows a slot still in flight.)
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fx/gl.h"
#include "image_io.h"
#include "subject/subject.h"
#include "support/gl_frames.h"
#include "support/gl_test_env.h"
#include "support/prerequisites.h"
#include "support/wait.h"

namespace {

using testenv::Rgba;

// Which slots the GPU has "finished"; the hook answers from this table.
struct FenceControl {
    std::array<bool, fx::Subject::kRingSize> released{};
    std::array<int, fx::Subject::kRingSize> polls{};
    fx::Subject* subject = nullptr;
    int watchSlot = -1;           // records the worker state when this slot is polled released
    bool workerOccupiedAtPoll = false;
    int idleWaitSlot = -1;  // polled released, this slot first waits for the worker to be idle (a fast worker)
};

bool controlledPoll(void* context, int slot, void*) {
    auto* c = static_cast<FenceControl*>(context);
    ++c->polls[static_cast<size_t>(slot)];
    const bool done = c->released[static_cast<size_t>(slot)];
    if (done && slot == c->watchSlot) c->workerOccupiedAtPoll = !c->subject->workerIdle();
    if (done && slot == c->idleWaitSlot) {
        for (testenv::Wait wait("the worker to finish the frame in hand"); !c->subject->workerIdle() && wait.more();)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The buffer is mapped right after a true answer; the map itself waits
    // for the GPU when the read-back were still running.
    return done;
}

std::vector<Rgba> asRgba(const std::vector<uint8_t>& bytes) {
    std::vector<Rgba> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(Rgba));
    return out;
}

// Results the worker has published so far, and the newest of them.
struct Published {
    uint64_t serial = 0;
    fx::SubjectResult record;
};

class SubjectRing : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_GL();
        host = std::make_unique<testenv::HostTarget>(16, 16);
        const std::string path = testenv::mediaPath("astronaut.png");
        if (path.empty()) SKIP_OR_FAIL_IN_CI() << "astronaut.png not in the media folder";
        std::string error;
        ASSERT_TRUE(fxhost::loadImage(path, photo, error)) << error;
        // The same picture mirrored left to right: the person box moves.
        fxhost::Image mirrored = photo;
        for (int y = 0; y < photo.height; ++y)
            for (int x = 0; x < photo.width; ++x)
                std::memcpy(&mirrored.rgba[size_t(y * photo.width + x) * 4],
                            &photo.rgba[size_t(y * photo.width + (photo.width - 1 - x)) * 4], 4);
        // A cut-out: the left third transparent, so the worker reports alpha.
        fxhost::Image cut = photo;
        for (int y = 0; y < cut.height; ++y)
            for (int x = 0; x < cut.width / 3; ++x) cut.rgba[size_t(y * cut.width + x) * 4 + 3] = 0;
        opaque = std::make_unique<testenv::InputTexture>(photo.width, photo.height, asRgba(fxhost::toGlPixels(photo)));
        flipped = std::make_unique<testenv::InputTexture>(photo.width, photo.height,
                                                          asRgba(fxhost::toGlPixels(mirrored)));
        cutOut = std::make_unique<testenv::InputTexture>(cut.width, cut.height, asRgba(fxhost::toGlPixels(cut)));
        control.subject = &subject;
        subject.setFencePoll(&controlledPoll, &control);
        ASSERT_TRUE(subject.init());
    }
    void TearDown() override {
        if (host) subject.deinit();
    }

    void frame(const testenv::InputTexture& input, double at, int mode = fx::Subject::kModeAiPerson,
               double dt = 1.0 / 60.0) {
        subject.update(input.id, 1.f, 1.f, int32_t(input.record.width), int32_t(input.record.height), mode, 0.2f,
                       false, at, dt, host->fbo);
        glFlush();
    }
    // A frame at `at` reports whether it submitted a read-back.
    bool submits(const testenv::InputTexture& input, double at, int mode = fx::Subject::kModeAiPerson) {
        const double before = subject.lastSubmission();
        frame(input, at, mode);
        return subject.lastSubmission() != before;
    }
    int inFlight() const {
        int n = 0;
        for (int i = 0; i < fx::Subject::kRingSize; ++i) n += subject.slotInFlight(i) ? 1 : 0;
        return n;
    }
    Published published() {
        Published p;
        subject.takePublished(p.serial, p.record, [](const uint8_t*, int32_t, int32_t) {});
        return p;
    }
    // Waits (bounded) until `serial` results exist and the worker is idle
    // with nothing pending.
    bool waitForResults(uint64_t serial) {
        return testenv::waitUntil(
            "result " + std::to_string(serial) + " published and the worker idle",
            [&] { return published().serial >= serial && subject.workerIdle(); },
            [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
    }
    // Submits one read-back of `input`, completes it, lets the worker analyse
    // it and waits for the result; the result is not yet taken over. Frames
    // are spaced so that only the first one is due for a submission.
    int analyseOnce(const testenv::InputTexture& input) {
        const uint64_t serial = published().serial;
        clock += 1.0;
        std::array<bool, fx::Subject::kRingSize> before{};
        for (int i = 0; i < fx::Subject::kRingSize; ++i) before[size_t(i)] = subject.slotInFlight(i);
        EXPECT_TRUE(submits(input, clock));
        int slot = -1;
        for (int i = 0; i < fx::Subject::kRingSize; ++i)
            if (!before[size_t(i)] && subject.slotInFlight(i)) slot = i;
        EXPECT_GE(slot, 0);
        if (slot < 0) return slot;
        control.released[size_t(slot)] = true;
        clock += 0.001;
        frame(input, clock, fx::Subject::kModeAiPerson, 0.0);
        control.released[size_t(slot)] = false;
        EXPECT_FALSE(subject.slotInFlight(slot));
        EXPECT_TRUE(waitForResults(serial + 1));
        return slot;
    }

    fxhost::Image photo;
    fx::Subject subject;
    FenceControl control;
    std::unique_ptr<testenv::HostTarget> host;
    std::unique_ptr<testenv::InputTexture> opaque, flipped, cutOut;
    double clock = 0.0;
};

// Frame times in seconds and whether each one submits, starting from a fresh
// init with every read-back held in flight (so the worker stays idle).
TEST_F(SubjectRing, AtMostOneSubmissionPer30thOfASecond) {
    struct Case {
        const char* name;
        std::vector<double> times;
        std::vector<bool> submit;
    };
    const Case cases[] = {
        {"faster than 30 fps", {0.0, 0.02, 0.034, 0.05}, {true, false, true, false}},
        {"60 fps", {10.0, 10.0 + 1 / 60.0, 10.0 + 2.1 / 60.0}, {true, false, true}},
        {"clock jumps back", {5.0, 4.0, 4.01}, {true, true, false}},
        {"clock jumps back by less than 1/30 s", {5.0, 4.99}, {true, true}},
        {"first frame at time 0", {0.0, 0.0}, {true, false}},
    };
    for (const Case& c : cases) {
        subject.deinit();
        ASSERT_TRUE(subject.init());
        EXPECT_EQ(subject.lastSubmission(), -1.0) << c.name;
        for (size_t i = 0; i < c.times.size(); ++i)
            EXPECT_EQ(submits(*opaque, c.times[i]), c.submit[i]) << c.name << ": frame " << i << " at " << c.times[i];
    }
}

TEST_F(SubjectRing, FullRingSubmitsNothingUntilASlotCompletes) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(submits(*opaque, i * 0.1)) << "frame " << i;
    EXPECT_EQ(inFlight(), 3);
    for (int i = 3; i < 6; ++i) EXPECT_FALSE(submits(*opaque, i * 0.1)) << "ring full, frame " << i;
    EXPECT_GT(control.polls[0], 0) << "held slots are polled every frame";

    // Slot 1 completes: handed over to the idle worker; once the worker is
    // idle again the next frame reuses that slot.
    control.released[1] = true;
    frame(*opaque, 0.6);
    control.released[1] = false;
    EXPECT_FALSE(subject.slotInFlight(1));
    ASSERT_TRUE(waitForResults(1));
    EXPECT_TRUE(submits(*opaque, 0.7));
    EXPECT_TRUE(subject.slotInFlight(1));
    EXPECT_EQ(inFlight(), 3);
}

// Two slots completing in one frame: only the lower-numbered reaches the
// worker. Slot 0 and slot 1 hold different pictures (opaque and cut-out) so
// the one result tells which was analysed. Also with a worker that is done
// with slot 0 before slot 1 is polled: slot 1 is still dropped.
TEST_F(SubjectRing, OfTwoCompletedSlotsTheLowerIsHandedOverAndTheOtherDropped) {
    struct Case {
        const char* name;
        bool cutOutFirst;
        bool quickWorker;
    };
    for (const Case c : {Case{"opaque in slot 0", false, false}, Case{"cut-out in slot 0", true, false},
                         Case{"cut-out in slot 0, worker idle again at slot 1", true, true}}) {
        subject.deinit();
        ASSERT_TRUE(subject.init());
        const uint64_t serial = published().serial;
        ASSERT_TRUE(submits(c.cutOutFirst ? *cutOut : *opaque, 100.0)) << c.name;
        ASSERT_TRUE(submits(c.cutOutFirst ? *opaque : *cutOut, 100.1)) << c.name;
        control.released = {true, true, false};
        control.idleWaitSlot = c.quickWorker ? 1 : -1;
        frame(*opaque, 100.11);  // not due: no new submission
        control.idleWaitSlot = -1;
        control.released = {};
        EXPECT_FALSE(subject.slotInFlight(0)) << c.name;
        EXPECT_FALSE(subject.slotInFlight(1)) << c.name << ": the dropped slot is free as well";
        ASSERT_TRUE(waitForResults(serial + 1)) << c.name;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const Published p = published();
        EXPECT_EQ(p.serial, serial + 1) << c.name << ": exactly one of the two was analysed";
        EXPECT_EQ(p.record.hasAlpha, c.cutOutFirst) << c.name << ": the analysed frame came from slot 0";
    }
}

TEST_F(SubjectRing, ReadBackCompletingWhileTheWorkerIsOccupiedIsDropped) {
    ASSERT_TRUE(submits(*opaque, 0.0));
    ASSERT_TRUE(submits(*cutOut, 0.1));
    control.released[0] = true;
    frame(*opaque, 0.11);  // slot 0 handed over
    control.released = {false, true, false};
    control.watchSlot = 1;
    frame(*opaque, 0.12);  // slot 1 completes while the worker holds slot 0's frame
    control.released = {};
    if (!control.workerOccupiedAtPoll) GTEST_SKIP() << "the worker finished before the next frame; nothing to observe";
    EXPECT_FALSE(subject.slotInFlight(1)) << "the completed slot is freed even though its pixels are dropped";
    ASSERT_TRUE(waitForResults(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Published p = published();
    EXPECT_EQ(p.serial, 1u) << "the dropped read-back was never analysed";
    EXPECT_FALSE(p.record.hasAlpha) << "the one result is the opaque frame of slot 0";
}

TEST_F(SubjectRing, ModeSwitchesLeaveReadBacksInFlightAndInputAlphaIssuesNone) {
    // "Input Alpha": frames far apart, every read-back released at once: none is ever issued.
    control.released = {true, true, true};
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(submits(*opaque, i * 0.5, fx::Subject::kModeInputAlpha)) << i;
    EXPECT_EQ(inFlight(), 0);
    EXPECT_EQ(subject.lastSubmission(), -1.0);
    control.released = {};

    // Two read-backs in flight, then "Whole Frame": nothing is polled, even
    // when the GPU has finished them.
    ASSERT_TRUE(submits(*opaque, 10.0));
    ASSERT_TRUE(submits(*opaque, 10.1));
    control.released = {true, true, true};
    const auto pollsBefore = control.polls;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(submits(*opaque, 11.0 + i, fx::Subject::kModeWholeFrame)) << i;
    EXPECT_EQ(control.polls, pollsBefore) << "Whole Frame polls no fence";
    EXPECT_EQ(inFlight(), 2);

    // Back to "AI Person": both are polled; slot 0 goes to the worker.
    frame(*opaque, 20.0);
    EXPECT_EQ(control.polls[0], pollsBefore[0] + 1);
    EXPECT_EQ(control.polls[1], pollsBefore[1] + 1);
    EXPECT_FALSE(subject.slotInFlight(0));
    EXPECT_FALSE(subject.slotInFlight(1));
    EXPECT_TRUE(waitForResults(1));
}

// The first result after init replaces `result` wholesale; later ones are
// approached with k1 = 1 - exp(-14 dt) for positions, k2 = 1 - exp(-3 dt)
// for lumas; a deinit/init keeps the old values until the next result.
TEST_F(SubjectRing, FirstResultIsCopiedLaterOnesAreSmoothedAndDeinitKeepsThem) {
    const double dt = 1.0 / 60.0;
    const double k1 = 1.0 - std::exp(-14.0 * dt);
    const double k2 = 1.0 - std::exp(-3.0 * dt);
    EXPECT_NEAR(k1, 0.208, 0.0005);

    ASSERT_GE(analyseOnce(*opaque), 0);
    const fx::SubjectResult first = published().record;
    ASSERT_TRUE(first.hasPerson) << "the astronaut is found";
    frame(*opaque, clock += 0.001, fx::Subject::kModeAiPerson, dt);  // take-over
    ASSERT_TRUE(subject.hasTakenOverResult());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(subject.result.box[i], first.box[i]) << "box " << i << " copied";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(subject.result.personLuma[i], first.personLuma[i]) << "luma " << i;

    // Across deinit and init the record stays until the next result.
    subject.deinit();
    ASSERT_TRUE(subject.init());
    EXPECT_FALSE(subject.hasTakenOverResult());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(subject.result.box[i], first.box[i]) << "box " << i << " kept";
    clock = 0.0;
    ASSERT_GE(analyseOnce(*flipped), 0);
    const fx::SubjectResult second = published().record;
    ASSERT_TRUE(second.hasPerson);
    ASSERT_GT(std::fabs(second.box[0] - first.box[0]) + std::fabs(second.box[2] - first.box[2]), 0.02f)
        << "the mirrored picture moves the box";
    frame(*flipped, clock += 0.001, fx::Subject::kModeAiPerson, dt);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(subject.result.box[i], second.box[i]) << "box " << i << ": first result after init is not blended";

    // A later result is approached, one step of k1 per frame.
    ASSERT_GE(analyseOnce(*opaque), 0);
    const fx::SubjectResult third = published().record;
    const fx::SubjectResult before = subject.result;
    frame(*opaque, clock += 0.001, fx::Subject::kModeAiPerson, dt);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(subject.result.box[i], before.box[i] + (third.box[i] - before.box[i]) * k1, 1e-5) << "box " << i;
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(subject.result.personLuma[i],
                    before.personLuma[i] + (third.personLuma[i] - before.personLuma[i]) * k2, 1e-5)
            << "person luma " << i;
    EXPECT_EQ(subject.result.coverage, third.coverage) << "flags and coverage are taken directly";
    // Without a new result the record keeps moving towards the target.
    const fx::SubjectResult step1 = subject.result;
    frame(*opaque, clock += 0.001, fx::Subject::kModeAiPerson, dt);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(subject.result.box[i], step1.box[i] + (third.box[i] - step1.box[i]) * k1, 1e-5) << "box " << i;
    // A negative frame time moves nothing.
    const fx::SubjectResult step2 = subject.result;
    frame(*opaque, clock += 0.001, fx::Subject::kModeAiPerson, -0.5);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(subject.result.box[i], step2.box[i]) << "box " << i;
}

// Mask size keeps the frame's aspect with the longer side capped at 1280;
// the analysis image is 256 x 144 from an aspect of 1.3 up, else 256 x 256
// (seen in the size of the mask the worker publishes). Each size is the one
// size of a new GL set-up: sizes drawn in turn analyse at the largest one's
// shape (tests/trace, SizesInTurn).
TEST_F(SubjectRing, MaskAndAnalysisSizesFollowTheFrame) {
    struct Case {
        int w, h, maskW, maskH, analysisH;
    };
    const Case cases[] = {
        {1920, 1080, 1280, 720, 144}, {1080, 1920, 720, 1280, 256}, {1300, 1000, 1280, 984, 144},
        {1299, 1000, 1280, 985, 256}, {1024, 768, 1024, 768, 144},    {1000, 1000, 1000, 1000, 256},
        {3, 1, 3, 1, 144},
    };
    for (const Case& c : cases) {
        subject.deinit();
        ASSERT_TRUE(subject.init());
        const testenv::InputTexture input(c.w, c.h, testenv::solid(c.w, c.h, {120, 100, 90, 255}));
        ASSERT_GE(analyseOnce(input), 0) << c.w << "x" << c.h;
        int32_t pw = 0, ph = 0;
        uint64_t seen = 0;
        fx::SubjectResult ignored;
        subject.takePublished(seen, ignored, [&](const uint8_t*, int32_t w, int32_t h) {
            pw = w;
            ph = h;
        });
        EXPECT_EQ(pw, 256) << c.w << "x" << c.h;
        EXPECT_EQ(ph, c.analysisH) << c.w << "x" << c.h;
        frame(input, clock += 0.001);  // takes the result over, renders the mask
        EXPECT_EQ(subject.maskTarget.color.width, c.maskW) << c.w << "x" << c.h;
        EXPECT_EQ(subject.maskTarget.color.height, c.maskH) << c.w << "x" << c.h;
    }
}

// A result published just before deinit is still taken over after the next
// init: the serials run on across the two.
TEST_F(SubjectRing, ResultPublishedBeforeDeinitIsTakenOverAfterInit) {
    ASSERT_GE(analyseOnce(*opaque), 0);
    const fx::SubjectResult pending = published().record;
    ASSERT_TRUE(pending.hasPerson);
    EXPECT_FALSE(subject.hasTakenOverResult());
    subject.deinit();
    ASSERT_TRUE(subject.init());
    frame(*opaque, 0.0);
    EXPECT_TRUE(subject.hasTakenOverResult());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(subject.result.box[i], pending.box[i]) << "box " << i;
}

// deinit stops the worker in each of its states: never started, waiting for
// a frame, and analysing one (that frame is still published first).
TEST_F(SubjectRing, DeinitStopsTheWorkerInEveryState) {
    subject.deinit();  // before the first start
    EXPECT_FALSE(subject.workerRunning());
    ASSERT_TRUE(subject.init());

    frame(*opaque, 0.0);  // starts the worker; its read-back stays held
    ASSERT_TRUE(subject.workerRunning());
    EXPECT_TRUE(subject.workerIdle());
    const auto t0 = std::chrono::steady_clock::now();
    subject.deinit();  // while it waits
    EXPECT_FALSE(subject.workerRunning());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "a waiting worker ends at once";
    ASSERT_TRUE(subject.init());

    frame(*opaque, 0.0);
    control.released = {true, true, true};
    frame(*opaque, 0.001);  // handed over
    control.released = {};
    const uint64_t before = published().serial;
    for (int i = 0; i < 2000 && !subject.frameWaiting() && subject.workerIdle(); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    subject.deinit();  // while the frame is pending or being analysed
    EXPECT_FALSE(subject.workerRunning());
    EXPECT_TRUE(subject.workerIdle()) << "flags are cleared after the join";
    EXPECT_FALSE(subject.frameWaiting());
    EXPECT_LE(published().serial, before + 1) << "at most the frame in hand is published";
    ASSERT_TRUE(subject.init());
}

}  // namespace
