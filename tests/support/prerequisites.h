// What a test needs from the machine (a photograph of the media folder, an
// installed program, the npm packages) and may not find there. Outside CI a
// test without it is skipped and says why; in CI (CI set in the environment
// to anything but "", "0" or "false") the same test fails with the reason,
// so that a run which tested nothing never reports a pass. The scripts and
// the CMake tests that skip follow the same rule.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace testenv {

inline bool inCi() {
    const char* value = std::getenv("CI");
    if (!value) return false;
    const std::string_view v(value);
    return !(v.empty() || v == "0" || v == "false");
}

// The result and the first words of a missing prerequisite's report.
inline ::testing::TestPartResult::Type missingResult() {
    return inCi() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}
inline const char* missingPrefix() {
    return inCi() ? "missing in CI (CI is set, so this fails instead of skipping)"
                  : "missing here, so skipped (with CI set this fails)";
}

// For a test that goes on without the missing part (one case of several):
// printed as a skipped case outside CI, a failure in CI.
inline void noteMissing(const std::string& reason) {
    if (inCi())
        ADD_FAILURE() << missingPrefix() << ": " << reason;
    else
        std::printf("[ SKIPPED  ] %s\n", reason.c_str());
}

}  // namespace testenv

// Ends the test at a missing prerequisite: skipped outside CI, failed in CI,
// with the reason streamed after it:
//     if (path.empty()) SKIP_OR_FAIL_IN_CI() << "messi5.jpg not in the media folder";
#define SKIP_OR_FAIL_IN_CI() return GTEST_MESSAGE_(::testenv::missingPrefix(), ::testenv::missingResult())
