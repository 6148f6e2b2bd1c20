// Counts of threads that a census of the system gives, read again until the
// state in question has come (bounded by the wait limit, wait_limit.h): the
// system lists a thread a moment later and drops it a moment later than its
// owner's own view says.
// - A thread that was joined is still listed for a moment after the join
//   returned: the join waits only for the thread to leave its function, and
//   the kernel drops the thread's entry (/proc/self/task on Linux) once it has
//   finished exiting, which on a busy CPU can come later. A count read right
//   after the join then sees a thread that is gone.
// - A thread that was started is listed under its name only once it has run
//   far enough to name itself, which on a busy CPU can come later than the
//   call that started it.
// It is the system that is asked, not a count the plugin keeps of its starts
// and joins: a thread that lives on (detached instead of joined, never told
// to stop) is still counted once the wait has run out.
// Free of the test framework: the fuzzer and the soak use it too.
#pragma once

#include <chrono>
#include <thread>

#include "support/wait_limit.h"

namespace testenv {

// `census()` counts the threads in question; the last count read is returned.
template <class Census, class Done>
long countUntil(Census census, Done done) {
    long n = census();
    for (Deadline limit; !done(n) && !limit.passed(); n = census())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return n;
}

// After every owner stopped its thread: 0 unless one lives on.
template <class Census>
long threadsLeft(Census census) {
    return countUntil(census, [](long n) { return n <= 0; });
}

// After a thread was started: at least 1 unless none runs.
template <class Census>
long threadsStarted(Census census) {
    return countUntil(census, [](long n) { return n >= 1; });
}

}  // namespace testenv
