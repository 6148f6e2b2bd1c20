// Arrays that share memory: on the embedded networks, no step overwrites a
// value before its last reader has read it, and nothing the caller writes or
// reads is shared.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "nn/neural_net.h"
#include "nn_test_support.h"

#if PINPRINT_HAVE_MODELS
namespace {

struct Range {
    const float* base = nullptr;
    size_t floats = 0;
    bool overlaps(const Range& o) const { return base < o.base + o.floats && o.base < base + floats; }
    bool operator==(const Range& o) const { return base == o.base && floats == o.floats; }
};

struct StepArrays {
    std::vector<Range> writes, reads;
    // A depthwise convolution joined with the pointwise one that reads it: the
    // depthwise result, which the step writes and then reads itself. No other
    // array may be both written and read by one step.
    Range middle;
};

// What step k writes and reads, from its arguments (a joined pointwise pass
// included: the scalar path writes the depthwise array whole, the vector
// path the band).
StepArrays arraysOf(const fx::nn::OpArgs& a) {
    StepArrays s;
    auto add = [](std::vector<Range>& to, const float* p, size_t n) {
        if (p != nullptr && n > 0) to.push_back({p, n});
    };
    for (const fx::nn::OpArgs* o : {&a, a.pointwise}) {
        if (o == nullptr) continue;
        add(s.writes, o->y, o->ySize);
        add(s.writes, o->y2, o->ySize);
        add(s.writes, o->y3, o->ySize);
        if (o == a.pointwise)
            s.middle = {o->x, o->xSize};
        else
            add(s.reads, o->x, o->xSize);
        add(s.reads, o->x2, o->x2Size);
        add(s.reads, o->addend, o->ySize);
    }
    add(s.writes, a.band,
        static_cast<size_t>(a.bandRows) * static_cast<size_t>(a.out.w) * static_cast<size_t>(a.out.c));
    return s;
}

TEST(SharedMemory, EveryValueSurvivesUntilItsLastReader) {
    for (const nntest::NamedModel& m : nntest::kEmbeddedModels) {
        fx::NeuralNet net;
        ASSERT_TRUE(net.load(*m.desc));
        std::vector<StepArrays> steps;
        for (size_t k = 0; k < net.stepCount(); ++k)
            steps.push_back(net.stepArgs(k).rec.type == 0 ? StepArrays{} : arraysOf(net.stepArgs(k)));

        // The value a reader sees is the one its own array last received: the
        // last earlier write that touches the range must be a write of exactly
        // that array (or none, for the input).
        auto lastWriterIntact = [&](const Range& r, size_t before, const std::string& what) {
            for (size_t j = before; j-- > 0;) {
                for (const Range& w : steps[j].writes) {
                    if (!w.overlaps(r)) continue;
                    EXPECT_TRUE(w == r) << m.name << ": " << what << " overwritten by step " << j;
                    return;
                }
            }
        };
        for (size_t k = 0; k < steps.size(); ++k) {
            const StepArrays& s = steps[k];
            for (size_t i = 0; i < s.writes.size(); ++i)
                for (size_t j = i + 1; j < s.writes.size(); ++j)
                    EXPECT_FALSE(s.writes[i].overlaps(s.writes[j]))
                        << m.name << ": two outputs of step " << k << " overlap";
            for (const Range& r : s.reads) {
                for (const Range& w : s.writes)
                    EXPECT_FALSE(w.overlaps(r)) << m.name << ": step " << k << " writes over its own input";
                lastWriterIntact(r, k, "input of step " + std::to_string(k));
            }
            if (s.middle.floats > 0) {
                // Written whole as the depthwise result, read by the pointwise
                // half; no other output of the step may touch it.
                int exact = 0;
                for (const Range& w : s.writes) {
                    exact += w == s.middle;
                    EXPECT_TRUE(!w.overlaps(s.middle) || w == s.middle)
                        << m.name << ": step " << k << " writes over its depthwise result";
                }
                EXPECT_EQ(exact, 1) << m.name << ": step " << k << " does not write its depthwise result once";
            }
        }
        for (int o = 0; o < m.desc->outputCount; ++o) {
            const int32_t t = o == 0 ? m.desc->outputTensor0 : m.desc->outputTensor1;
            const fx::TensorShape shape = net.tensorShapes()[static_cast<size_t>(t)];
            const Range out{net.outputData(o), static_cast<size_t>(shape.h) * shape.w * shape.c};
            lastWriterIntact(out, steps.size(), "output " + std::to_string(o));
        }
        // The input is the caller's: no step writes there.
        const fx::TensorShape in = net.tensorShapes()[static_cast<size_t>(m.desc->inputTensor)];
        const Range input{net.inputData(), static_cast<size_t>(in.h) * in.w * in.c};
        for (size_t k = 0; k < steps.size(); ++k)
            for (const Range& w : steps[k].writes)
                EXPECT_FALSE(w.overlaps(input)) << m.name << ": step " << k << " writes over the input";
    }
}

// Sharing is on: a loaded network holds at most half the floats that its
// tensors would take each in an array of their own (their sizes from the
// model's shapes; without sharing it holds all of them and more).
TEST(SharedMemory, ALoadedNetworkHoldsAtMostHalfItsTensors) {
    for (const nntest::NamedModel& m : nntest::kEmbeddedModels) {
        fx::NeuralNet net;
        ASSERT_TRUE(net.load(*m.desc));
        size_t tensorFloats = 0;
        for (const fx::TensorShape& s : net.tensorShapes())
            tensorFloats += static_cast<size_t>(s.h) * static_cast<size_t>(s.w) * static_cast<size_t>(s.c);
        std::printf("[   INFO   ] %s: %zu floats held, %zu in its tensors (%.2f)\n", m.name, net.arrayFloats(),
                    tensorFloats, double(net.arrayFloats()) / double(tensorFloats));
        EXPECT_LE(net.arrayFloats() * 2, tensorFloats) << m.name;
    }
}

}  // namespace
#endif
