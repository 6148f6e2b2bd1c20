// Elementwise activations, scalar reference.
#include <cmath>

#include "nn/kernels.h"

namespace fx::nn::ref {

// The single-precision value nearest 1/6; HardSwish multiplies by it rather
// than dividing by 6.
static constexpr float kOneSixth = 0.16666667f;

void hardSwish(const OpArgs& a) {
    for (size_t i = 0; i < a.ySize; ++i) {
        const float x = a.x[i];
        float t = x + 3.0f;
        if (t < 0.0f) t = 0.0f;
        else if (t > 6.0f) t = 6.0f;
        a.y[i] = (x * t) * kOneSixth;
    }
}

void relu(const OpArgs& a) {
    for (size_t i = 0; i < a.ySize; ++i) a.y[i] = a.x[i] > 0.0f ? a.x[i] : 0.0f;
}

void relu6(const OpArgs& a) {
    for (size_t i = 0; i < a.ySize; ++i) {
        const float x = a.x[i];
        a.y[i] = x < 0.0f ? 0.0f : (x > 6.0f ? 6.0f : x);
    }
}

void sigmoid(const OpArgs& a) {
    for (size_t i = 0; i < a.ySize; ++i) {
        // exp in double, rounded once to single; overflow gives infinity and
        // thereby exactly 0.
        const float e = static_cast<float>(std::exp(-static_cast<double>(a.x[i])));
        a.y[i] = 1.0f / (e + 1.0f);
    }
}

}  // namespace fx::nn::ref
