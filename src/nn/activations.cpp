// Elementwise activations, scalar reference.
#include "nn/kernels.h"
#include "nn/sigmoid_math.h"

namespace fx::nn::ref {

void hardSwish(const OpArgs& a) {
    for (size_t i = 0; i < a.ySize; ++i) a.y[i] = unaryOp(a.x[i], kOpHardSwish);
}

void relu(const OpArgs& a) {
    for (size_t i = 0; i < a.ySize; ++i) a.y[i] = unaryOp(a.x[i], kOpRelu);
}

void relu6(const OpArgs& a) {
    for (size_t i = 0; i < a.ySize; ++i) a.y[i] = unaryOp(a.x[i], kOpRelu6);
}

void sigmoid(const OpArgs& a) {
    for (size_t i = 0; i < a.ySize; ++i) {
        // exp in double, rounded once to single; a result beyond the single
        // range gives infinity and thereby exactly 0.
        a.y[i] = sigmoidScalar(a.x[i]);
    }
}

}  // namespace fx::nn::ref
