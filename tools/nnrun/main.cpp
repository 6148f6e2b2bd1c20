// nnrun: inspect, run and time the embedded networks.
//
//   nnrun [--isa scalar|sse|avx2|avx512] describe NAME
//   nnrun [--isa ...] run NAME INPUT OUT_PREFIX
//   nnrun [--isa ...] bench NAME [RUNS]
//   nnrun [--isa ...] isa
//
// NAME is face, person-wide, person-square or depth (underscores accepted). INPUT is either raw
// little-endian float32 NHWC of exactly the input tensor's size, or a PNG/JPEG
// picture, which is resized to the network size by nearest-neighbour sampling
// at pixel centres (source = floor((dst + 0.5) * srcSize / dstSize)) and
// converted as the analysers do (face: v*0.007843138 - 1, person:
// v*0.003921569, depth: v/255), rows top-down, RGB. Each output is written as
// raw float32 to OUT_PREFIX.0.f32 (and OUT_PREFIX.1.f32); the first line run
// prints names the vector width the kernels used ("isa: avx2"). `isa` prints
// the width this CPU gets by default (or --isa / PINPRINT_NN_ISA) and every
// width it offers.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "image_file.h"
#include "models/model_desc.h"
#include "nn/neural_net.h"

namespace {

struct NamedModel {
    const char* name;
    const fx::ModelDesc* desc;
    float inputScale;  // per 8-bit value
    float inputOffset;
};

const NamedModel kModels[] = {
    {"face", &fx::kFaceModel, 0.007843138f, -1.0f},
    {"person-wide", &fx::kPersonModelWide, 0.003921569f, 0.0f},
    {"person-square", &fx::kPersonModelSquare, 0.003921569f, 0.0f},
    {"depth", &fx::kDepthModel, 1.0f / 255.0f, 0.0f},
};

const char* opName(int32_t type) {
    static const char* const kNames[] = {"None",    "Conv2D", "DepthwiseConv2D", "HardSwish",     "Relu",    "Relu6",
                                         "Sigmoid", "Add",    "Mul",             "GlobalAvgPool", "AvgPool", "MaxPool",
                                         "Resize",  "Pad",    "Reshape",         "Concat",        "TransposeConv2D"};
    return type >= 0 && type <= 16 ? kNames[type] : "Unknown";
}

int usage() {
    std::fprintf(stderr,
                 "usage: nnrun [--isa scalar|sse|avx2|avx512] describe NAME\n"
                 "       nnrun [--isa ...] run NAME INPUT OUT_PREFIX\n"
                 "       nnrun [--isa ...] bench NAME [RUNS]\n"
                 "       nnrun [--isa ...] isa\n"
                 "NAME: face, person-wide, person-square, depth\n");
    return 2;
}

const NamedModel* findModel(std::string name) {
    std::replace(name.begin(), name.end(), '_', '-');  // person_wide is accepted too
    for (const NamedModel& m : kModels)
        if (name == m.name) return &m;
    std::fprintf(stderr, "nnrun: unknown model '%s' (face, person-wide, person-square, depth)\n", name.c_str());
    return nullptr;
}

// A model whose weight block is missing or all zeros carries no trained
// weights in this build (the depth estimator's block is a zero placeholder).
bool runnable(const NamedModel& m) {
    const fx::ModelDesc& d = *m.desc;
    if (d.weights != nullptr && d.opCount > 0 &&
        std::any_of(d.weights, d.weights + d.weightCount, [](uint16_t h) { return (h & 0x7FFFu) != 0; }))
        return true;
    std::fprintf(stderr, "nnrun: model '%s' has no trained weights in this build; it cannot be run\n", m.name);
    return false;
}

size_t inputFloats(const fx::ModelDesc& d) {
    const fx::TensorShape s = d.tensors[d.inputTensor];
    return static_cast<size_t>(s.n) * s.h * s.w * s.c;
}

int describe(const NamedModel& m) {
    const fx::ModelDesc& d = *m.desc;
    std::printf("{\n  \"name\": \"%s\",\n  \"inputTensor\": %d,\n  \"outputTensors\": [%d", m.name, d.inputTensor,
                d.outputTensor0);
    if (d.outputCount > 1) std::printf(", %d", d.outputTensor1);
    std::printf("],\n  \"weightCount\": %d,\n  \"tensors\": [\n", d.weightCount);
    for (int i = 0; i < d.tensorCount; ++i) {
        const fx::TensorShape& s = d.tensors[i];
        std::printf("    [%d, %d, %d, %d]%s\n", s.n, s.h, s.w, s.c, i + 1 < d.tensorCount ? "," : "");
    }
    std::printf("  ],\n  \"ops\": [\n");
    for (int i = 0; i < d.opCount; ++i) {
        const fx::OpRecord& r = d.ops[i];
        std::printf("    {\"type\": %d, \"name\": \"%s\", \"input\": %d, \"input2\": %d, \"output\": %d, \"strideX\": %d, "
                    "\"strideY\": %d, \"padMode\": %d, \"activation\": %d, \"weightOffset\": %d, \"biasOffset\": %d, "
                    "\"kernelH\": %d, \"kernelW\": %d}%s\n",
                    r.type, opName(r.type), r.input, r.input2, r.output, r.strideX, r.strideY, r.padMode, r.activation,
                    r.weightOffset, r.biasOffset, r.kernelH, r.kernelW, i + 1 < d.opCount ? "," : "");
    }
    std::printf("  ]\n}\n");
    return 0;
}

bool readInput(const NamedModel& m, const char* path, float* dst) {
    const fx::TensorShape s = m.desc->tensors[m.desc->inputTensor];
    const size_t floats = inputFloats(*m.desc);
    if (isImageFile(path)) {
        RgbImage img;
        if (!loadRgb8(path, img) || img.width < 1 || img.height < 1) {
            std::fprintf(stderr, "nnrun: cannot decode image '%s'\n", path);
            return false;
        }
        if (s.c != 3) {
            std::fprintf(stderr, "nnrun: model '%s' does not take an RGB input\n", m.name);
            return false;
        }
        for (int y = 0; y < s.h; ++y) {
            const int sy = std::min(img.height - 1, static_cast<int>((y + 0.5) * img.height / s.h));
            for (int x = 0; x < s.w; ++x) {
                const int sx = std::min(img.width - 1, static_cast<int>((x + 0.5) * img.width / s.w));
                const uint8_t* px = &img.pixels[(static_cast<size_t>(sy) * img.width + sx) * 3];
                for (int c = 0; c < 3; ++c)
                    dst[(static_cast<size_t>(y) * s.w + x) * 3 + c] = static_cast<float>(px[c]) * m.inputScale + m.inputOffset;
            }
        }
        return true;
    }
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) {
        std::fprintf(stderr, "nnrun: cannot open '%s'\n", path);
        return false;
    }
    const std::streamoff bytes = f.tellg();
    if (bytes != static_cast<std::streamoff>(floats * sizeof(float))) {
        std::fprintf(stderr,
                     "nnrun: '%s' is neither a PNG/JPEG picture nor raw float32 of the input size: %lld bytes, "
                     "expected %zu (%dx%dx%d floats)\n",
                     path, static_cast<long long>(bytes), floats * sizeof(float), s.h, s.w, s.c);
        return false;
    }
    f.seekg(0);
    f.read(reinterpret_cast<char*>(dst), static_cast<std::streamsize>(floats * sizeof(float)));
    return static_cast<bool>(f);
}

int run(const NamedModel& m, const char* input, const std::string& prefix) {
    if (!runnable(m)) return 1;
    fx::NeuralNet net;
    net.load(*m.desc);
    if (!readInput(m, input, net.inputData())) return 1;
    net.run();
    std::printf("isa: %s\n", fx::nn::isaName(fx::nn::activeIsa()));
    const int outputs = m.desc->outputCount > 1 ? 2 : 1;
    for (int k = 0; k < outputs; ++k) {
        const int tensor = k == 0 ? m.desc->outputTensor0 : m.desc->outputTensor1;
        const fx::TensorShape s = m.desc->tensors[tensor];
        const size_t floats = static_cast<size_t>(s.n) * s.h * s.w * s.c;
        const std::string path = prefix + "." + std::to_string(k) + ".f32";
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(net.outputData(k)), static_cast<std::streamsize>(floats * sizeof(float)));
        if (!f) {
            std::fprintf(stderr, "nnrun: cannot write '%s'\n", path.c_str());
            return 1;
        }
        std::printf("%s: %dx%dx%dx%d float32\n", path.c_str(), s.n, s.h, s.w, s.c);
    }
    return 0;
}

int bench(const NamedModel& m, int runs) {
    if (!runnable(m)) return 1;
    fx::NeuralNet net;
    net.load(*m.desc);
    // Fixed pseudo-random input in the range the analysers feed.
    float* in = net.inputData();
    uint32_t state = 12345;
    for (size_t i = 0; i < inputFloats(*m.desc); ++i) {
        state = state * 1103515245u + 12345u;
        in[i] = static_cast<float>(state >> 8) * (1.0f / 16777216.0f) * m.inputScale * 255.0f + m.inputOffset;
    }
    const int warmup = std::max(3, runs / 10);
    for (int i = 0; i < warmup; ++i) net.run();
    std::vector<double> ms(static_cast<size_t>(runs));
    for (double& t : ms) {
        const auto t0 = std::chrono::steady_clock::now();
        net.run();
        t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    std::sort(ms.begin(), ms.end());
    const size_t n = ms.size();
    const double median = n % 2 ? ms[n / 2] : 0.5 * (ms[n / 2 - 1] + ms[n / 2]);
    std::printf("{\"model\": \"%s\", \"isa\": \"%s\", \"runs\": %d, \"warmup\": %d, \"median_ms\": %.3f, \"min_ms\": %.3f}\n",
                m.name, fx::nn::isaName(fx::nn::activeIsa()), runs, warmup, median, ms.front());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // PINPRINT_NN_ISA names a width the same way --isa does; the flag wins.
    if (const char* forced = std::getenv("PINPRINT_NN_ISA")) {
        fx::nn::Isa isa;
        if (!fx::nn::parseIsa(forced, isa) || !fx::nn::forceIsa(isa)) {
            std::fprintf(stderr, "nnrun: PINPRINT_NN_ISA=%s is not a width this CPU offers\n", forced);
            return 2;
        }
    }
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--isa") == 0) {
            fx::nn::Isa isa;
            if (i + 1 >= argc || !fx::nn::parseIsa(argv[i + 1], isa)) {
                std::fprintf(stderr, "nnrun: --isa takes scalar, sse, avx2 or avx512\n");
                return 2;
            }
            if (!fx::nn::forceIsa(isa)) {
                std::fprintf(stderr, "nnrun: this CPU or build does not offer %s\n", argv[i + 1]);
                return 2;
            }
            ++i;
            continue;
        }
        args.emplace_back(argv[i]);
    }
    if (args.size() == 1 && args[0] == "isa") {
        std::printf("%s (offered:", fx::nn::isaName(fx::nn::activeIsa()));
        for (fx::nn::Isa isa : {fx::nn::Isa::kScalar, fx::nn::Isa::kSse, fx::nn::Isa::kAvx2, fx::nn::Isa::kAvx512})
            if (fx::nn::isaSupported(isa)) std::printf(" %s", fx::nn::isaName(isa));
        std::printf(")\n");
        return 0;
    }
    if (args.size() < 2) return usage();
    const NamedModel* m = findModel(args[1]);
    if (m == nullptr) return 2;
    if (args[0] == "describe" && args.size() == 2) return describe(*m);
    if (args[0] == "run" && args.size() == 4) return run(*m, args[2].c_str(), args[3]);
    if (args[0] == "bench" && args.size() <= 3) {
        const int runs = args.size() == 3 ? std::atoi(args[2].c_str()) : 200;
        if (runs < 1) {
            std::fprintf(stderr, "nnrun: RUNS must be a positive number\n");
            return 2;
        }
        return bench(*m, runs);
    }
    return usage();
}
