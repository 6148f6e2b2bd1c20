/*
 * Holds GLSL fragments as strings and joins them into complete fragment shader sources. An effect
 * body is wrapped between shared helpers, a fixed set of inputs and a `main` that calls it, while
 * a pass gets the helpers alone. The order of joining matters because GLSL needs a function
 * declared before its use.
 */
#include "fx/glsl.h"

namespace fx {

const char* const kGlslLib = R"(
float fxHash12(vec2 p) {
    vec3 q = fract(vec3(p.xyx) * 0.1031);
    q += dot(q, q.yzx + 33.33);
    return fract((q.x + q.y) * q.z);
}
vec2 fxHash22(vec2 p) {
    vec3 q = fract(vec3(p.xyx) * vec3(0.1031, 0.1030, 0.0973));
    q += dot(q, q.yzx + 33.33);
    return fract((q.xx + q.yz) * q.zy);
}
float fxHash11(float p) {
    p = fract(p * 0.1031);
    p *= p + 33.33;
    p *= p + p;
    return fract(p);
}
float fxNoise(vec2 p) {
    vec2 i = floor(p);
    vec2 f = fract(p);
    vec2 u = f * f * (3.0 - 2.0 * f);
    float a = fxHash12(i);
    float b = fxHash12(i + vec2(1.0, 0.0));
    float c = fxHash12(i + vec2(0.0, 1.0));
    float d = fxHash12(i + vec2(1.0, 1.0));
    return mix(mix(a, b, u.x), mix(c, d, u.x), u.y);
}
float fxLuma(vec3 c) { return dot(c, vec3(0.2126, 0.7152, 0.0722)); }
vec3 fxUnpremul(vec4 c) { return c.a > 0.0001 ? c.rgb / c.a : vec3(0.0); }
float fxStripe(float coord, float period, float duty) { return fract(coord / period) <= duty ? 1.0 : 0.0; }
)";

// autoLevel stretches r.x..r.z to 0..1, with a floor of 0.08 on the span so flat pictures are not
// blown up: 0.5 in a 0.1..0.9 range gives 0.5. scanV at 1920 lines has a period of 3 pixels; at
// 720 it is held at 2, so even columns are dimmed by 0.22 * amount and odd ones are untouched.
const char* const kEffectPrelude = R"(
in vec2 vUV;
out vec4 fragColor;
uniform sampler2D uIn;
uniform sampler2D uMask;
uniform vec2 uMax;
uniform vec2 uRes;
uniform float uTime;
uniform float uMix;
uniform float uP[32];
uniform vec4 uBox;
uniform vec3 uHead;
uniform vec4 uFace;
uniform float uHasFace;
uniform float uHasPerson;
uniform float uPerson;
uniform float uBeat;
uniform float uFrame;
uniform vec3 uPLum;
uniform vec3 uFLum;
float autoLevel(float l, vec3 r) { return clamp((l - r.x) / max(r.z - r.x, 0.08), 0.0, 1.0); }
vec4 srcPM(vec2 uv) { return texture(uIn, clamp(uv, 0.0, 1.0) * uMax); }
vec3 srcRGB(vec2 uv) { return fxUnpremul(srcPM(uv)); }
float srcA(vec2 uv) { return srcPM(uv).a; }
float person(vec2 uv) { return texture(uMask, clamp(uv, 0.0, 1.0)).r; }
// Vertical stripes along x. Evaluated at the pixel's column index, not its
// centre: with the 2-pixel period every frame up to 1280 lines gets, the
// cosine at centres (column + 0.5) would be 0 everywhere and the stripes
// would vanish into a constant dimming.
float scanV(vec2 px, float amount) {
    float period = max(2.0, uRes.y / 640.0);
    float s = 0.5 + 0.5 * cos(6.2831853 * (px.x - 0.5) / period);
    return 1.0 - amount * 0.22 * s;
}
)";

// The body must define `vec4 effect(vec2)`. Its result is blended with the premultiplied input, so
// it has to be premultiplied too; a uMix of 0 returns the input unchanged.
const char* const kEffectMain = R"(
void main() {
    vec4 o = effect(vUV);
    vec4 s = srcPM(vUV);
    fragColor = mix(s, clamp(o, 0.0, 1.0), clamp(uMix, 0.0, 1.0));
}
)";

std::string buildEffectSource(const char* body) {
    std::string source = "#version 410 core\n";
    source += kGlslLib;
    source += kEffectPrelude;
    source += body;
    source += kEffectMain;
    return source;
}

// Averages 16 taps at offsets of -0.375 to 0.375 of the footprint. Colour is divided by alpha
// after the averaging, so transparent texels do not tint it; the result is not premultiplied.
// Neither builder adds this text, so a shader calling it must include it.
const char* const kBoxDownsampleGlsl = R"(
vec4 fxBoxDown16(sampler2D src, vec2 p, vec2 footprint, vec2 used) {
    vec4 sum = vec4(0.0);
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) {
            vec2 q = clamp(p + (vec2(float(i), float(j)) - 1.5) * 0.25 * footprint, 0.0, 1.0);
            sum += texture(src, q * used);
        }
    sum /= 16.0;
    vec3 c = sum.a > 0.002 ? sum.rgb / sum.a : vec3(0.0);
    return vec4(clamp(c, 0.0, 1.0), sum.a);
}
)";

// The pass must declare its own inputs, outputs, uniforms and `main`.
std::string buildPassSource(const char* pass) {
    std::string source = "#version 410 core\n";
    source += kGlslLib;
    source += pass;
    return source;
}

}  // namespace fx
