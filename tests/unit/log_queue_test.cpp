/*
 * Posts log lines from worker and rendering threads and checks when, in what order and how many
 * reach the callback. The thread that calls flush() counts as the rendering one: its own lines are
 * delivered at once, while worker lines wait in a bounded queue for the next flush.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "plugin/log_queue.h"

namespace {

std::vector<std::string> received;
void collect(const char* line) { received.emplace_back(line); }

void fromWorker(fx::LogQueue& queue, int count, const char* prefix) {
    // The join ends the posting before the function returns, so the test thread can inspect the
    // results without a race.
    std::thread worker([&] {
        for (int i = 0; i < count; ++i) queue.post((prefix + std::to_string(i)).c_str());
    });
    worker.join();
}

class LogQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        received.clear();
        queue.setCallback(collect);
    }
    fx::LogQueue queue;
};

TEST_F(LogQueueTest, WorkerLineBeforeFirstFlushArrivesAtFlush) {
    fromWorker(queue, 1, "early ");
    EXPECT_TRUE(received.empty());
    queue.flush();
    EXPECT_EQ(received, std::vector<std::string>{"early 0"});
}

TEST_F(LogQueueTest, KeepsTheFirst32LinesInOrder) {
    // This first flush only marks the test thread as the rendering one; nothing has been posted
    // yet.
    queue.flush();
    fromWorker(queue, 40, "w");
    queue.flush();
    ASSERT_EQ(received.size(), 32u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(received[static_cast<size_t>(i)], "w" + std::to_string(i));
    received.clear();
    queue.flush();
    EXPECT_TRUE(received.empty()) << "the other 8 are lost, not delayed";
}

TEST_F(LogQueueTest, RenderThreadLineGoesAheadOfQueuedWorkerLines) {
    queue.flush();  // this thread renders
    fromWorker(queue, 1, "worker ");
    queue.post("render");
    EXPECT_EQ(received, std::vector<std::string>{"render"});
    queue.flush();
    EXPECT_EQ(received, (std::vector<std::string>{"render", "worker 0"}));
}

TEST_F(LogQueueTest, WithoutCallbackNothingIsDeliveredAndTheQueueEmpties) {
    queue.setCallback(nullptr);
    fromWorker(queue, 3, "lost ");
    // Flushing without a callback discards the three lines. If they were kept, the second flush
    // would deliver them to the restored callback.
    queue.flush();
    queue.setCallback(collect);
    queue.flush();
    EXPECT_TRUE(received.empty());
}

TEST(LogMessage, CutsLongLinesTo2047Characters) {
    received.clear();
    fx::processLog().setCallback(collect);
    fx::flushLog();
    const std::string longText(3000, 'x');
    fx::logMessage("%s", longText.c_str());
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].size(), 2047u);
    fx::processLog().setCallback(nullptr);
}

TEST(LogMessage, ConcurrentProducersNeverExceedTheBound) {
    fx::LogQueue queue;
    received.clear();
    queue.setCallback(collect);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&queue] {
            // 400 posts compete for kMaxQueued places, and no flush frees any until the workers
            // have ended.
            for (int i = 0; i < 100; ++i) queue.post("line");
        });
    for (auto& w : workers) w.join();
    queue.flush();
    EXPECT_EQ(received.size(), fx::LogQueue::kMaxQueued);
}

}  // namespace
