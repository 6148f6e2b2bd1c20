// A headless OpenGL 4.1+ core-profile context: EGL on Mesa's surfaceless
// platform, so no display server is needed. Rendering goes into framebuffer
// objects only; there is no default framebuffer.
#pragma once

#include <string>

namespace fxhost {

class HeadlessGl {
public:
    HeadlessGl() = default;
    HeadlessGl(const HeadlessGl&) = delete;
    HeadlessGl& operator=(const HeadlessGl&) = delete;
    ~HeadlessGl();

    // Creates the context, makes it current on the calling thread and loads
    // the host's own GL entry points. False with `error()` set on failure.
    bool create();
    void destroy();
    bool current() const { return context_ != nullptr; }
    const std::string& error() const { return error_; }
    std::string describe() const;  // GL version and renderer

private:
    void* display_ = nullptr;
    void* context_ = nullptr;
    std::string error_;
};

}  // namespace fxhost
