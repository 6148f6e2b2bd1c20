#include "support/gl_test_env.h"

#include <filesystem>
#include <memory>

#include "headless_gl.h"
#include "plugin/log_queue.h"

namespace testenv {

bool ensureGl() {
    static std::unique_ptr<fxhost::HeadlessGl> gl;
    static bool tried = false;
    if (!tried) {
        tried = true;
        gl = std::make_unique<fxhost::HeadlessGl>();
        if (!gl->create()) gl.reset();
    }
    return gl != nullptr;
}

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
