// Small fixtures for kernel tests: one operator with its tensors, run through
// a chosen kernel table into an output pre-filled with NaN.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "nn/kernels.h"

namespace nntest {

inline size_t sizeOf(const fx::TensorShape& s) { return static_cast<size_t>(s.n) * s.h * s.w * s.c; }

#if PINPRINT_HAVE_MODELS
struct NamedModel {
    const char* name;
    const fx::ModelDesc* desc;
};
// The networks the plugin embeds.
inline const NamedModel kEmbeddedModels[] = {{"face", &fx::kFaceModel},
                                             {"person-wide", &fx::kPersonModelWide},
                                             {"person-square", &fx::kPersonModelSquare},
                                             {"depth", &fx::kDepthModel}};
#endif

struct OpCase {
    fx::OpRecord rec{};
    fx::TensorShape in{1, 1, 1, 1}, in2{0, 0, 0, 0}, out{1, 1, 1, 1};
    std::vector<float> x, x2, weights, bias;

    // Runs the operator with `table` on a NaN-filled output (or on `y` as given).
    std::vector<float> run(const fx::nn::KernelTable& table, std::vector<float> y = {}) const {
        if (y.empty()) y.assign(sizeOf(out), std::numeric_limits<float>::quiet_NaN());
        fx::nn::OpArgs a;
        a.rec = rec;
        a.x = x.data();
        a.x2 = x2.empty() ? nullptr : x2.data();
        a.y = y.data();
        a.in = in;
        a.in2 = in2;
        a.out = out;
        a.xSize = x.size();
        a.x2Size = x2.size();
        a.ySize = y.size();
        a.weights = weights.empty() ? nullptr : weights.data();
        a.bias = bias.empty() ? nullptr : bias.data();
        table.op[rec.type](a);
        return y;
    }
};

inline fx::OpRecord record(int32_t type, int32_t strideX = 1, int32_t strideY = 1, int32_t padMode = fx::kPadValid,
                           int32_t activation = fx::kActNone, int32_t kernelH = 1, int32_t kernelW = 1) {
    fx::OpRecord r{};
    r.type = type;
    r.input = 0;
    r.input2 = -1;
    r.output = 1;
    r.strideX = strideX;
    r.strideY = strideY;
    r.padMode = padMode;
    r.activation = activation;
    r.biasOffset = -1;
    r.kernelH = kernelH;
    r.kernelW = kernelW;
    return r;
}

// Every kernel table this CPU can run, scalar first.
inline std::vector<fx::nn::Isa> supportedIsas() {
    std::vector<fx::nn::Isa> out;
    for (int i = 0; i < 4; ++i)
        if (fx::nn::isaSupported(static_cast<fx::nn::Isa>(i))) out.push_back(static_cast<fx::nn::Isa>(i));
    return out;
}

inline std::vector<float> randomFloats(std::mt19937& rng, size_t n, float lo = -1.0f, float hi = 1.0f) {
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float& f : v) f = d(rng);
    return v;
}

// "y,x,c" of flat index i in a tensor of shape s.
inline std::string coord(const fx::TensorShape& s, size_t i) {
    const size_t c = s.c > 0 ? static_cast<size_t>(s.c) : 1, w = s.w > 0 ? static_cast<size_t>(s.w) : 1;
    return "(y " + std::to_string(i / c / w) + ", x " + std::to_string((i / c) % w) + ", c " + std::to_string(i % c) + ")";
}

}  // namespace nntest
