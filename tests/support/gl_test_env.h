// One headless GL context per test process, and a collector for the lines the
// plugin sends through its log callback.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "fx/log.h"
#include "support/fixed_texts.h"
#include "support/prerequisites.h"

namespace testenv {

// Makes the shared context current; skips the calling test when none can be
// made. It is a debug context: an error or a high-severity report of the
// driver fails the test whose GL call caused it.
bool ensureGl();

// While one lives, the driver's errors do not fail the test: for tests that
// provoke them on purpose. They are still kept in glDriverMessages().
struct ExpectedGlErrors {
    ExpectedGlErrors();
    ~ExpectedGlErrors();
    ExpectedGlErrors(const ExpectedGlErrors&) = delete;
    ExpectedGlErrors& operator=(const ExpectedGlErrors&) = delete;
};
// Every report of the driver since the context was made, as
// "type, severity, source: text".
std::vector<std::string>& glDriverMessages();
#define REQUIRE_GL()                                                                \
    do {                                                                            \
        if (!testenv::ensureGl()) SKIP_OR_FAIL_IN_CI() << "no headless OpenGL 4.1"; \
    } while (0)

// Installs a collecting callback on the process log and empties it.
void captureLog();
std::vector<std::string>& loggedLines();

// The full text of one of the system's log lines with these arguments, from
// the literal formats of fixed_texts.h; with an empty last argument, the start
// of a line whose end comes from the driver.
template <typename... Args>
std::string logText(fx::LogLine id, Args... args) {
    const char* format = "";
    for (const LogFormat& f : kLogFormats)
        if (f.id == id) format = f.format;
    char line[2048];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    std::snprintf(line, sizeof line, format, args...);
#pragma GCC diagnostic pop
    return line;
}
bool startsWith(const std::string& text, const std::string& start);

// Path of a photograph from the shared media folder, or empty when missing.
std::string mediaPath(const char* name);

}  // namespace testenv
