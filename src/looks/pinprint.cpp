/*
 * Renders the source as a grid of dots whose size follows brightness. For each output pixel the
 * shader finds the grid cell, reads luma and person mask at the cell's centre, so that the whole
 * cell agrees on one dot, and shades the pixel by its distance from that centre. PassEffect does
 * the linking and drawing; the parameter table and the shader meet only through position, entry i
 * being read as uP[i].
 */
#include "looks/pinprint.h"

#include "fx/pass_effect.h"

namespace fx::looks {

// The display ranges repeat scaling done in the shader, so both must change together. Dot Spacing
// squares its value: 0.33 gives about 0.109, and 6 + 54 * 0.109 is about 11.9 pixels at 1080
// lines. Options are compared by index, so reordering a list changes its meaning: shape 3 selects
// the glowing LED branch, and paper 2 returns only the dots.
const ParamDef kPinprintParams[kPinprintParamCount] = {
    {"Dot Spacing", kFloat, 0.33f, "Look", nullptr, "6|60|%.0f px", kDisplaySquared},
    {"Dot Max", kFloat, 0.70f, "Look", nullptr, "0|100|%.0f %%", kDisplayLinear},
    {"Contrast", kFloat, 0.55f, "Look", nullptr, "0|100|%.0f %%", kDisplayLinear},
    {"Shape", kOption, 0.f, "Look", "Round|Square|Diamond|LED", nullptr, kDisplayLinear},
    {"Ink", kOption, 0.f, "Look", "Black|Red|Blue|White|Amber LED", nullptr, kDisplayLinear},
    {"Paper", kOption, 0.f, "Look", "Paper|Black|Transparent", nullptr, kDisplayLinear},
    {"Background Dots", kFloat, 0.0f, "Look", nullptr, "0|100|%.0f %%", kDisplayLinear},
    {"Bright = Big", kBool, 1.0f, "Look", nullptr, nullptr, kDisplayLinear},
    {"Scanlines", kFloat, 0.60f, "Look", nullptr, "0|100|%.0f %%", kDisplayLinear},
};

namespace {

// uP: 0 spacing, 1 dot max, 2 contrast, 3 shape, 4 ink, 5 paper,
// 6 background dots, 7 bright = big, 8 scanlines. Sizes are in pixels of a
// frame whose shorter side has 1080 pixels; the grid is anchored top left.
const char* const kPinprintBody = R"(
const float kRefLines = 1080.0;
const vec3 kInks[5] = vec3[5](
    vec3(0.090, 0.027, 0.086),
    vec3(0.85, 0.05, 0.08),
    vec3(0.08, 0.20, 0.85),
    vec3(0.95, 0.95, 0.95),
    vec3(1.0, 0.62, 0.10));

vec4 effect(vec2 uv) {
    vec2 px = uv * uRes;
    float u = min(uRes.x, uRes.y) / kRefLines;
    float a = srcA(uv);
    float s = uP[0];
    float sp = mix(6.0, 60.0, s * s) * u;

    vec2 tp = vec2(px.x, uRes.y - px.y);
    vec2 c = floor(tp / sp);
    vec2 cc = (c + 0.5) * sp;
    vec2 cuv = vec2(cc.x, uRes.y - cc.y) / max(uRes, vec2(1.0));

    float l = fxLuma(srcRGB(cuv));
    bool separated = uPerson > 0.5;
    float pm = separated ? person(cuv) : 1.0;
    vec3 r = separated ? uPLum : vec3(0.05, 0.5, 0.95);
    float d = 1.0 - autoLevel(l, r);
    if (uP[7] > 0.5) d = 1.0 - d;
    d = clamp((d - 0.5) * mix(0.7, 2.2, uP[2]) + 0.5, 0.0, 1.0);

    float inside = pm >= 0.5 ? 1.0 : 0.0;
    float amt = mix(uP[6], 1.0, inside);
    float rad = mix(0.12, 0.5 * mix(0.6, 1.15, uP[1]), d) * sp * amt;
    if (inside < 0.5 && uP[6] < 0.01) rad = 0.0;

    vec2 q = tp - cc;
    int k = int(uP[3] + 0.5);
    float dist;
    if (k == 1) dist = max(abs(q.x), abs(q.y));
    else if (k == 2) dist = (abs(q.x) + abs(q.y)) * 0.75;
    else dist = length(q);
    float dotv = rad <= 0.0 ? 0.0 : 1.0 - smoothstep(rad - 0.8, rad + 0.8, dist);

    vec3 ink = kInks[clamp(int(uP[4] + 0.5), 0, 4)];
    int p = int(uP[5] + 0.5);
    vec3 paper = p == 1 ? vec3(0.015)
                        : vec3(0.905, 0.900, 0.895) - 0.035 * smoothstep(0.2, 1.0, abs(uv.y - 0.5) * 2.0);

    if (k == 3) {
        float glow = exp(-dist * dist / max(sp * sp * 0.08, 1e-6)) * d * amt;
        float base = (1.0 - smoothstep(0.30 * sp, 0.34 * sp, dist)) * 0.08;
        vec3 col = paper * (p == 1 ? 1.0 : 0.2) + ink * (1.2 * glow + base);
        return vec4(clamp(col, 0.0, 1.0) * scanV(px, uP[8]) * a, a);
    }
    vec3 col = mix(paper, ink, dotv) * scanV(px, uP[8]);
    if (p == 2) return vec4(ink * dotv * a, dotv * a);
    return vec4(col * a, a);
}
)";

class Pinprint final : public fx::PassEffect {
public:
    // The base stores the pointer without copying the text, so the body must outlive the object; a
    // string literal does.
    Pinprint() : PassEffect(kPinprintBody) {}
    ~Pinprint() override = default;
};

}  // namespace

// No reference is kept here, so the caller owns the object. The shader is linked only when init is
// called.
fx::Effect* createPinprint() { return new Pinprint(); }

}  // namespace fx::looks
