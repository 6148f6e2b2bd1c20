// The contract between the plugin instance, its look and its subject
// analyser: the per-frame record, the analyser's published result and the
// interface through which the instance drives a look.
#pragma once

#include <cstdint>

namespace fx {

// What the subject analyser publishes. Positions are frame uv, origin lower
// left, y up. Plain data, copied by value.
struct SubjectResult {
    bool hasPerson = false;
    float box[4] = {0.3f, 0.1f, 0.7f, 0.9f};   // x0, y0, x1, y1
    float head[3] = {0.5f, 0.8f, 0.06f};       // centre x, y; radius in frame heights
    bool hasFace = false;
    float face[4] = {0.f, 0.f, 0.f, 0.f};      // x0, y0, x1, y1
    float faceScore = 0.f;
    float coverage = 0.f;                      // fraction of mask >= 0.5
    float maskChange = 0.f;                    // mean |mask - previous mask|
    bool hasAlpha = false;                     // the input carries a cut-out
    float personLuma[3] = {0.1f, 0.45f, 0.9f}; // 10 %, 50 %, 90 % points
    float frameLuma[3] = {0.1f, 0.45f, 0.9f};
};

// Built on the rendering thread's stack for one frame.
struct FrameContext {
    int32_t width = 0;            // output size in pixels
    int32_t height = 0;
    double time = 0.0;            // seconds on the instance's effect clock
    double deltaTime = 0.0;       // seconds since the previous frame, clamped
    int64_t frame = 0;            // frames drawn before this one
    float bpm = 120.f;
    float barPhase = 0.f;         // 0 <= x < 1
    uint32_t inputTexture = 0;
    float maxUV[2] = {1.f, 1.f};  // used part of the input texture
    uint32_t maskTexture = 0;     // single-channel, 1 = person, spans uv 0..1
    bool personMask = false;      // the mask separates a person
    const SubjectResult* subject = nullptr;
    uint32_t targetFramebuffer = 0;
    const float* params = nullptr;
    float mix = 1.f;
};

class Effect {
public:
    virtual ~Effect() = default;
    virtual bool init() = 0;
    virtual void deinit() = 0;
    virtual void render(const FrameContext& context) = 0;
    virtual bool wantsSubject(const float* /*params*/) { return true; }
    // First drawn frame after one or more bypassed frames.
    virtual void reset() {}
};

}  // namespace fx
