// GLSL texts of the analyser's passes; uv origin lower left, y up.
#pragma once

#include <cstddef>
#include <iterator>

namespace fx {

// The uniforms each pass sets every frame: indices into the program's
// location table, and the names handed to Program::link in the same order.
enum DownUniform : size_t { kDownIn, kDownMax, kDownRoi, kDownStep };
inline constexpr const char* kDownUniforms[] = {"uIn", "uMax", "uRoi", "uStep"};
enum RefineUniform : size_t { kRefineMask, kRefineIn, kRefineMax, kRefineMaskSize, kRefineSoft };
inline constexpr const char* kRefineUniforms[] = {"uMask", "uIn", "uMax", "uMaskSize", "uSoft"};
enum AlphaUniform : size_t { kAlphaIn, kAlphaMax };
inline constexpr const char* kAlphaUniforms[] = {"uIn", "uMax"};
static_assert(std::size(kDownUniforms) == kDownStep + 1 && std::size(kRefineUniforms) == kRefineSoft + 1 &&
              std::size(kAlphaUniforms) == kAlphaMax + 1);

// 4 x 4 box filter of a region of the input, un-premultiplied for the
// networks; follows kBoxDownsampleGlsl in the assembled source.
inline const char* const kSubjectDownPass = R"(
in vec2 vUV;
out vec4 fragColor;
uniform sampler2D uIn;
uniform vec2 uMax;
uniform vec4 uRoi;
uniform vec2 uStep;
void main() { fragColor = fxBoxDown16(uIn, uRoi.xy + vUV * uRoi.zw, uStep, uMax); }
)";

// Edge-aware upsampling of the worker's mask: spatial weight times a colour
// range weight taken from the full-resolution input.
inline const char* const kSubjectRefinePass = R"(
in vec2 vUV;
out vec4 fragColor;
uniform sampler2D uMask;
uniform sampler2D uIn;
uniform vec2 uMax;
uniform vec2 uMaskSize;
uniform float uSoft;
void main() {
    vec3 g = texture(uIn, vUV * uMax).rgb;
    vec2 size = max(uMaskSize, vec2(1.0));
    vec2 mp = vUV * size - 0.5;
    vec2 base = floor(mp);
    float sum = 0.0;
    float weights = 0.0;
    for (int j = -1; j <= 2; ++j)
        for (int i = -1; i <= 2; ++i) {
            vec2 cell = base + vec2(float(i), float(j));
            vec2 c = (cell + 0.5) / size;
            float m = texture(uMask, c).r;
            vec3 gc = texture(uIn, clamp(c, 0.0, 1.0) * uMax).rgb;
            vec2 d = cell - mp;
            float ws = exp(-dot(d, d) * 0.78);
            vec3 dg = g - gc;
            float wr = exp(-dot(dg, dg) * 40.0);
            float w = ws * (wr + 0.02);
            sum += m * w;
            weights += w;
        }
    float m = sum / max(weights, 1e-5);
    float s = 0.03 + 0.45 * uSoft;
    fragColor = vec4(smoothstep(0.5 - s, 0.5 + s, m));
}
)";

// The input's own alpha as the mask.
inline const char* const kSubjectAlphaPass = R"(
in vec2 vUV;
out vec4 fragColor;
uniform sampler2D uIn;
uniform vec2 uMax;
void main() { fragColor = vec4(texture(uIn, vUV * uMax).a); }
)";

}  // namespace fx
