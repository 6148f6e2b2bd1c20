#include "support/gl_test_env.h"

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "gl_debug.h"
#include "headless_gl.h"
#include "plugin/log_queue.h"

namespace testenv {
namespace {

std::unique_ptr<fxhost::HeadlessGl> sharedGl;
int expectedSeriousMessages = 0;  // > 0 while a test provokes driver errors on purpose
std::vector<std::string> driverMessages;

// Every report of the driver is kept; an error or a high-severity one fails
// the test whose GL call caused it (the output is synchronous), with its text.
void onDriverMessage(const fxhost::GlDebugMessage& message, void*) {
    const std::string text = fxhost::describeGlMessage(message);
    driverMessages.push_back(text);
    if (fxhost::isSeriousGlMessage(message) && expectedSeriousMessages == 0) ADD_FAILURE() << "GL driver: " << text;
}

// The process ends its GL as a host does, once every test has run and before
// main returns: no context current, the context destroyed, the display
// terminated, so that the driver's threads (its shader compiles) are done
// before the exit handlers of the driver's libraries run.
struct ReleaseGlAfterTests : ::testing::Environment {
    void TearDown() override { sharedGl.reset(); }
};

}  // namespace

bool ensureGl() {
    static bool tried = false;
    if (!tried) {
        tried = true;
        sharedGl = std::make_unique<fxhost::HeadlessGl>();
        if (!sharedGl->create(true)) {
            sharedGl.reset();
        } else {
            ::testing::AddGlobalTestEnvironment(new ReleaseGlAfterTests);
            if (!fxhost::enableGlDebugOutput(&onDriverMessage, nullptr))
                ADD_FAILURE() << "the debug context offers no debug output";
        }
    }
    return sharedGl != nullptr;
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
