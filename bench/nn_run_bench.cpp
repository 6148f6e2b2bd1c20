// NeuralNet::run per embedded network and per vector width this CPU offers.
// Reported as median over repetitions:
//   pinprint_bench_nn --benchmark_repetitions=15 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "models/model_desc.h"
#include "nn/neural_net.h"

namespace {

// Times one network at one vector width. The forced width outlives this function, so the one found
// on entry is put back at the end.
void runModel(benchmark::State& state, const fx::ModelDesc* model, fx::nn::Isa isa) {
    const fx::nn::Isa previous = fx::nn::activeIsa();
    fx::nn::forceIsa(isa);
    fx::NeuralNet net;
    net.load(*model);
    const fx::TensorShape s = model->tensors[model->inputTensor];
    float* in = net.inputData();
    uint32_t seed = 12345;
    // The fixed seed gives each width the same input.
    for (int i = 0; i < s.h * s.w * s.c; ++i) {
        seed = seed * 1103515245u + 12345u;
        // The shift leaves 24 bits, which a float holds exactly, and the factor is 2^-24, so
        // values lie in [0, 1): 8388608 becomes 0.5.
        in[i] = static_cast<float>(seed >> 8) * (1.0f / 16777216.0f);
    }
    net.run();  // warm caches and pages
    for (auto _ : state) {
        net.run();
        benchmark::DoNotOptimize(net.outputData(0));
    }
    fx::nn::forceIsa(previous);
}

struct Registrar {
    Registrar() {
        const struct {
            const char* name;
            const fx::ModelDesc* desc;
        } models[] = {{"face", &fx::kFaceModel},
                      {"person-wide", &fx::kPersonModelWide},
                      {"person-square", &fx::kPersonModelSquare},
                      {"depth", &fx::kDepthModel}};
        for (const auto& m : models) {
            // A zero placeholder weight block means no trained model in this build.
            const bool trained = m.desc->weights != nullptr &&
                                 std::any_of(m.desc->weights, m.desc->weights + m.desc->weightCount,
                                             [](uint16_t h) { return (h & 0x7FFFu) != 0; });
            // The test masks off the top bit, so 0x8000 counts as zero like 0x0000; a single other
            // value registers the model.
            if (!trained) continue;
            for (int i = 0; i < 4; ++i) {
                const auto isa = static_cast<fx::nn::Isa>(i);
                // Widths this CPU lacks get no benchmark, so runModel never forces one.
                if (!fx::nn::isaSupported(isa)) continue;
                const std::string name = std::string("run/") + m.name + "/" + fx::nn::isaName(isa);
                benchmark::RegisterBenchmark(name.c_str(), runModel, m.desc, isa)->Unit(benchmark::kMillisecond);
            }
        }
    }
};
// Constructed during static initialisation, so the benchmarks are registered before main runs
// them.
const Registrar registrar;

}  // namespace

BENCHMARK_MAIN();
