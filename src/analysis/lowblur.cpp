/*
 * Shrinks the frame and its mask into one small half-float image, then blurs that image by
 * bouncing it between two targets of equal size. The first pass packs luma, mask and alpha into
 * separate channels, so the same blur shader treats all three alike. Programs and vertex array
 * come from init, which has to succeed before run; the targets are sized in run itself, on every
 * call.
 */
#include "analysis/lowblur.h"

#include <algorithm>
#include <iterator>

#include "fx/gl.h"
#include "fx/glsl.h"

namespace fx {
namespace {

// 3 x 3 samples over the reduced texel's footprint; uv origin lower left.
// The mask spans uv 0..1, the source only 0..uMax.
const char* const kLowBlurDownPass = R"(
in vec2 vUV;
out vec4 fragColor;
uniform sampler2D uIn;
uniform sampler2D uMask;
uniform vec2 uMax;
uniform vec2 uStep;
void main() {
    vec4 colour = vec4(0.0);
    float mask = 0.0;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) {
            vec2 q = clamp(vUV + (vec2(float(i), float(j)) - 1.0) * 0.33 * uStep, 0.0, 1.0);
            colour += texture(uIn, q * uMax);
            mask += texture(uMask, q).r;
        }
    colour /= 9.0;
    mask /= 9.0;
    vec3 straight = colour.a > 0.002 ? colour.rgb / colour.a : vec3(0.0);
    fragColor = vec4(fxLuma(straight), mask, colour.a, 1.0);
}
)";

// Separable Gaussian, 9 taps along uDir (uv step between taps); the edges rely
// on clamp-to-edge.
const char* const kLowBlurBlurPass = R"(
in vec2 vUV;
out vec4 fragColor;
uniform sampler2D uSrc;
uniform vec2 uDir;
void main() {
    const float w[5] = float[5](0.2270, 0.1946, 0.1216, 0.0541, 0.0162);
    vec4 sum = w[0] * texture(uSrc, vUV);
    for (int i = 1; i < 5; ++i)
        sum += w[i] * (texture(uSrc, vUV + float(i) * uDir) + texture(uSrc, vUV - float(i) * uDir));
    fragColor = sum;
}
)";

// The outermost of the four tap steps lies `radius` texels out.
constexpr float kTapsPerRadius = 0.25f;

// The uniforms set every frame: location-table indices and names.
enum DownUniform : size_t { kDownIn, kDownMask, kDownMax, kDownStep };
constexpr const char* kDownUniforms[] = {"uIn", "uMask", "uMax", "uStep"};
enum BlurUniform : size_t { kBlurSrc, kBlurDir };
constexpr const char* kBlurUniforms[] = {"uSrc", "uDir"};
// Checks the counts only: names listed in a different order from the enum still compile, and
// values would then reach the wrong uniform.
static_assert(std::size(kDownUniforms) == kDownStep + 1 && std::size(kBlurUniforms) == kBlurDir + 1);

}  // namespace

// Each axis is clamped by itself, so small frames can lose their aspect: 1920 x 1080 at factor 4
// gives 480 x 270, but 100 x 40 at factor 8 gives 12 x 5, raised to 16 x 16.
void LowBlur::reducedSize(int32_t width, int32_t height, int32_t factor, int32_t& w, int32_t& h) {
    const int32_t f = std::max(factor, 1);
    w = std::max(width / f, kMinSide);
    h = std::max(height / f, kMinSide);
}

std::string LowBlur::downPassSource() { return buildPassSource(kLowBlurDownPass); }
std::string LowBlur::blurPassSource() { return buildPassSource(kLowBlurBlurPass); }

// Stops at the first failure; whatever was created before it stays until release.
bool LowBlur::init() {
    if (!ensureVertexArray(vertexArray)) return false;
    if (!downProgram.link(kFullscreenVS, downPassSource().c_str(), "lowblur-down", kDownUniforms)) return false;
    return blurProgram.link(kFullscreenVS, blurPassSource().c_str(), "lowblur-blur", kBlurUniforms);
}

uint32_t LowBlur::run(const FrameContext& context, int32_t factor, float radius, int32_t iterations) {
    int32_t w = 0;
    int32_t h = 0;
    reducedSize(context.width, context.height, factor, w, h);
    // A target that cannot be made draws into the fallback framebuffer instead.
    (void)targetA.ensure(w, h, GL_RGBA16F, true, false);
    (void)targetB.ensure(w, h, GL_RGBA16F, true, false);
    const uint32_t fallback = context.targetFramebuffer;

    // Neither target is cleared here, so each pass must overwrite old contents rather than blend
    // with them.
    glDisable(GL_BLEND);
    targetA.bind(fallback);
    glViewport(0, 0, w, h);
    glUseProgram(downProgram.id);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, context.inputTexture);
    setUniform(downProgram.location(kDownIn), 0);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, context.maskTexture);
    setUniform(downProgram.location(kDownMask), 1);
    // Unit 0 has to be active again before the blur loop, whose binds go to the active unit while
    // uSrc samples unit 0.
    glActiveTexture(GL_TEXTURE0);
    setUniform(downProgram.location(kDownMax), context.maxUV[0], context.maxUV[1]);
    setUniform(downProgram.location(kDownStep), 1.0f / static_cast<float>(w), 1.0f / static_cast<float>(h));
    drawFullscreenTriangle(vertexArray);

    glUseProgram(blurProgram.id);
    // With radius 8 and w = 480 the step is 2 / 480, two texels, and the fourth tap lands 8 texels
    // out.
    const float stepX = radius * kTapsPerRadius / static_cast<float>(w);
    const float stepY = radius * kTapsPerRadius / static_cast<float>(h);
    // Horizontal from A to B, then vertical back to A, so no pass samples the texture it draws to.
    // The result ends in A for any count; with zero iterations it is the unblurred reduction.
    // Repeated passes widen the blur by about the square root of their number.
    for (int32_t k = 0; k < iterations; ++k) {
        targetB.bind(fallback);
        glBindTexture(GL_TEXTURE_2D, targetA.color.id);
        setUniform(blurProgram.location(kBlurSrc), 0);
        setUniform(blurProgram.location(kBlurDir), stepX, 0.0f);
        drawFullscreenTriangle(vertexArray);

        targetA.bind(fallback);
        glBindTexture(GL_TEXTURE_2D, targetB.color.id);
        setUniform(blurProgram.location(kBlurSrc), 0);
        setUniform(blurProgram.location(kBlurDir), 0.0f, stepY);
        drawFullscreenTriangle(vertexArray);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, fallback);
    glViewport(0, 0, context.width, context.height);
    // The texture still belongs to targetA: the next run draws over it and release frees it.
    return targetA.color.id;
}

void LowBlur::release() {
    releaseAll(downProgram, blurProgram);
    releaseVertexArray(vertexArray);
    releaseAll(targetA, targetB);
}

}  // namespace fx
