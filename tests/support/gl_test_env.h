// One headless GL context per test process, and a collector for the lines the
// plugin sends through its log callback.
#pragma once

#include <string>
#include <vector>

namespace testenv {

// Makes the shared context current; skips the calling test when none can be made.
bool ensureGl();
#define REQUIRE_GL()                                                          \
    do {                                                                      \
        if (!testenv::ensureGl()) GTEST_SKIP() << "no headless OpenGL 4.1";   \
    } while (0)

// Installs a collecting callback on the process log and empties it.
void captureLog();
std::vector<std::string>& loggedLines();

// Path of a photograph from the shared media folder, or empty when missing.
std::string mediaPath(const char* name);

}  // namespace testenv
