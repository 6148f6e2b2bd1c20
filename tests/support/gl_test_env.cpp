#include "support/gl_test_env.h"

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "gl_debug.h"
#include "headless_gl.h"
#include "plugin/log_queue.h"

namespace testenv {
namespace {

int expectedSeriousMessages = 0;  // > 0 while a test provokes driver errors on purpose
std::vector<std::string> driverMessages;

// Every report of the driver is kept; an error or a high-severity one fails
// the test whose GL call caused it (the output is synchronous), with its text.
void onDriverMessage(const fxhost::GlDebugMessage& message, void*) {
    const std::string text = fxhost::describeGlMessage(message);
    driverMessages.push_back(text);
    if (fxhost::isSeriousGlMessage(message) && expectedSeriousMessages == 0) ADD_FAILURE() << "GL driver: " << text;
}

}  // namespace

bool ensureGl() {
    static std::unique_ptr<fxhost::HeadlessGl> gl;
    static bool tried = false;
    if (!tried) {
        tried = true;
        gl = std::make_unique<fxhost::HeadlessGl>();
        if (!gl->create(true)) {
            gl.reset();
        } else if (!fxhost::enableGlDebugOutput(&onDriverMessage, nullptr)) {
            ADD_FAILURE() << "the debug context offers no debug output";
        }
    }
    return gl != nullptr;
}

ExpectedGlErrors::ExpectedGlErrors() { ++expectedSeriousMessages; }
ExpectedGlErrors::~ExpectedGlErrors() { --expectedSeriousMessages; }

std::vector<std::string>& glDriverMessages() { return driverMessages; }

std::vector<std::string>& loggedLines() {
    static std::vector<std::string> lines;
    return lines;
}

void captureLog() {
    loggedLines().clear();
    fx::processLog().setCallback([](const char* line) { loggedLines().emplace_back(line); });
}

bool startsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

std::string mediaPath(const char* name) {
    const std::filesystem::path p = std::filesystem::path(PINPRINT_MEDIA_DIR) / name;
    return std::filesystem::exists(p) ? p.string() : std::string();
}

}  // namespace testenv
