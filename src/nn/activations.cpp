// Elementwise activations, scalar reference.
#include "nn/kernels.h"
#include "nn/sigmoid_math.h"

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
        // exp in double, rounded once to single; a result beyond the single
        // range gives infinity and thereby exactly 0.
        a.y[i] = sigmoidScalar(a.x[i]);
    }
}

}  // namespace fx::nn::ref
