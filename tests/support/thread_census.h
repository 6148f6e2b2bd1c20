// The threads a census still lists after their owner said they are done.
// A thread that was joined is still listed for a moment after the join
// returned: the join waits only for the thread to leave its function, and
// the kernel drops the thread's entry (/proc/self/task on Linux) once it has
// finished exiting, which on a busy CPU can come milliseconds later. A count
// read right after the join then sees a thread that is gone. This one reads
// the census again until it lists none or the wait limit (wait_limit.h) has
// passed: a joined thread leaves within that, while a thread that lives on
// (detached instead of joined, never told to stop) is still counted, as it
// is the system that is asked, not a count the plugin keeps of its joins.
// Free of the test framework: the fuzzer and the soak use it too.
#pragma once

#include <chrono>
#include <thread>

#include "support/wait_limit.h"

namespace testenv {

// `census()` counts the threads in question; the last count read is returned.
template <class Census>
long threadsLeft(Census census) {
    long n = census();
    for (Deadline limit; n > 0 && !limit.passed(); n = census())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return n;
}

}  // namespace testenv
