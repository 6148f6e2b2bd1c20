// The waits of the test suites, each bounded by kWaitLimit (wait_limit.h)
// and named: when the state never comes, the test fails with
// "waited 20 s for WHAT", at the line that waited.
#pragma once

#include <gtest/gtest.h>

#include <source_location>
#include <string>
#include <thread>
#include <utility>

#include "support/wait_limit.h"

namespace testenv {

// One wait for the state `what` names. The caller loops while its state has
// not come and more() is true; more() turns false once kWaitLimit has
// passed, after recording one failure naming the wait:
//     for (testenv::Wait wait("the first analysis result"); !analysed() && wait.more();) drawFrame();
class Wait {
public:
    explicit Wait(std::string what, std::source_location where = std::source_location::current())
        : what_(std::move(what)), where_(where) {}
    bool more() {
        if (!deadline_.passed()) return true;
        if (!failed_)
            ADD_FAILURE_AT(where_.file_name(), static_cast<int>(where_.line()))
                << "waited " << kWaitLimit.count() << " s for " << what_ << "; it never came";
        failed_ = true;
        return false;
    }

private:
    std::string what_;
    std::source_location where_;
    Deadline deadline_;
    bool failed_ = false;
};

// Polls `done` (after calling `step` before each further poll) until it
// holds or the wait runs out; returns whether it holds.
template <typename Done, typename Step>
bool waitUntil(std::string what, Done done, Step step, std::source_location where = std::source_location::current()) {
    Wait wait(std::move(what), where);
    while (!done()) {
        if (!wait.more()) return false;
        step();
    }
    return true;
}

}  // namespace testenv
