// Finds the performer in the host's frames. The rendering-thread half:
// downsampling and read-back, taking over results, and the full-frame person
// mask the look samples.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "fx/effect.h"
#include "fx/gl_resources.h"

namespace fx {

class Subject {
public:
    enum Mode : int32_t { kModeAuto = 0, kModeAiPerson = 1, kModeInputAlpha = 2, kModeWholeFrame = 3 };

    static constexpr int32_t kMaskMaxSide = 1280;   // texels on the mask's longer side
    static constexpr int32_t kAnalysisWidth = 256;
    static constexpr int32_t kAnalysisWideHeight = 144;
    static constexpr int32_t kAnalysisSquareHeight = 256;
    static constexpr float kWideAspect = 1.3f;      // at or above: the wide analysis image

    Subject() = default;
    Subject(const Subject&) = delete;
    Subject& operator=(const Subject&) = delete;
    ~Subject();

    bool init();
    void update(uint32_t inputTexture, float maxU, float maxV, int32_t width, int32_t height, int32_t mode,
                float soft, bool faceAnalysis, double time, double deltaTime, uint32_t hostFramebuffer);
    void deinit();

    // Mask size for a frame: the frame's aspect, longer side capped.
    static void maskSize(int32_t width, int32_t height, int32_t& mw, int32_t& mh);

    RenderTarget maskTarget;
    Texture whiteMask;
    SubjectResult result;

private:
    void renderMask(bool useAlpha, uint32_t inputTexture, float maxU, float maxV, int32_t mw, int32_t mh,
                    float soft, uint32_t hostFramebuffer);

    Program downProgram;
    Program refineProgram;
    Program alphaProgram;
    uint32_t vertexArray = 0;
    Texture lowMask;
    bool initialised = false;
    bool hasResult = false;
    SubjectResult latest;
};

}  // namespace fx
