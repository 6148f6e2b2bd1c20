// GLSL texts of the analyser's passes; uv origin lower left, y up.
#pragma once

namespace fx {

// 4 x 4 box filter of a region of the input, un-premultiplied for the networks.
inline const char* const kSubjectDownPass = R"(
in vec2 vUV;
out vec4 fragColor;
uniform sampler2D uIn;
uniform vec2 uMax;
uniform vec4 uRoi;
uniform vec2 uStep;
void main() {
    vec2 p = uRoi.xy + vUV * uRoi.zw;
    vec4 sum = vec4(0.0);
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
            vec2 q = clamp(p + (vec2(float(i), float(j)) - 1.5) * 0.25 * uStep, 0.0, 1.0);
            sum += texture(uIn, q * uMax);
        }
    sum /= 16.0;
    vec3 c = sum.a > 0.002 ? sum.rgb / sum.a : vec3(0.0);
    fragColor = vec4(clamp(c, 0.0, 1.0), sum.a);
}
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
