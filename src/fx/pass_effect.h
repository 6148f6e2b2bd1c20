// A look that is one full-screen pass: the framework wraps the look's GLSL
// body with the shared library, the prelude of standard uniforms and the main
// function that mixes the result with the source.
#pragma once

#include <string>

#include "fx/effect.h"
#include "fx/gl_resources.h"

namespace fx {

class PassEffect : public Effect {
public:
    explicit PassEffect(const char* body) : body_(body) {}

    bool init() override;
    void deinit() override;
    void render(const FrameContext& context) override;
    // The complete fragment source that init links with kFullscreenVS.
    std::string fragmentSource() const;

protected:
    virtual bool onInit() { return true; }
    virtual void onDeinit() {}
    virtual void onBeforeRender(const FrameContext&) {}
    virtual void onUniforms(const FrameContext&, Program&) {}

private:
    const char* body_;
    Program program_;
    uint32_t vertexArray_ = 0;
};

}  // namespace fx
