// nnrun: inspect, run and time the embedded networks.
//
//   nnrun [--isa scalar|sse|avx2|avx512] describe NAME
//   nnrun [--isa ...] run NAME INPUT OUT_PREFIX
//   nnrun [--isa ...] bench NAME [RUNS]
//   nnrun [--isa ...] profile NAME [RUNS]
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
// width it offers. `profile` times every kernel step of a run on its own
// (RUNS runs, medians) and prints one line per step, with its multiply-adds
// and the bytes its tensors hold, then a summary per operator kind.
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
#include "roofline.h"

namespace {

// A network with the conversion its input expects, value * inputScale + inputOffset. For face, 0
// maps to -1 and 255 to about 1.
struct NamedModel {
    const char* name;
    const fx::ModelDesc* desc;
    float inputScale;  // per 8-bit value
    float inputOffset;
};

// Names are spelled with hyphens, since findModel() turns underscores into hyphens before
// comparing.
const NamedModel kModels[] = {
    {"face", &fx::kFaceModel, 0.007843138f, -1.0f},
    {"person-wide", &fx::kPersonModelWide, 0.003921569f, 0.0f},
    {"person-square", &fx::kPersonModelSquare, 0.003921569f, 0.0f},
    {"depth", &fx::kDepthModel, 1.0f / 255.0f, 0.0f},
};

// Entries follow the operator type numbers, with 0 as "None"; anything outside the table gives
// "Unknown" instead of reading past it.
const char* opName(int32_t type) {
    static const char* const kNames[] = {"None",    "Conv2D", "DepthwiseConv2D", "HardSwish",     "Relu",    "Relu6",
                                         "Sigmoid", "Add",    "Mul",             "GlobalAvgPool", "AvgPool", "MaxPool",
                                         "Resize",  "Pad",    "Reshape",         "Concat",        "TransposeConv2D"};
    return type >= 0 && type <= 16 ? kNames[type] : "Unknown";
}

// Returns the exit status for a bad command line, 2, so that main can return the call directly.
// Failures while working on a model give 1.
int usage() {
    std::fprintf(stderr,
                 "usage: nnrun [--isa scalar|sse|avx2|avx512] describe NAME\n"
                 "       nnrun [--isa ...] run NAME INPUT OUT_PREFIX\n"
                 "       nnrun [--isa ...] bench NAME [RUNS]\n"
                 "       nnrun [--isa ...] profile NAME [RUNS]\n"
                 "       nnrun [--isa ...] isa\n"
                 "NAME: face, person-wide, person-square, depth\n");
    return 2;
}

// Takes the name by value because it is edited in place. A miss prints its own message, so the
// caller only has to return.
const NamedModel* findModel(std::string name) {
    std::replace(name.begin(), name.end(), '_', '-');  // person_wide is accepted too
    for (const NamedModel& m : kModels)
        if (name == m.name) return &m;
    std::fprintf(stderr, "nnrun: unknown model '%s' (face, person-wide, person-square, depth)\n", name.c_str());
    return nullptr;
}

// A model whose weight block is missing or all zeros carries no trained
// weights in this build: it cannot give a meaningful output, so it is refused.
bool runnable(const NamedModel& m) {
    const fx::ModelDesc& d = *m.desc;
    // The mask drops the sign bit of each half-precision value, so a negative zero (0x8000) counts
    // as zero as well. The null test comes first, as any_of would otherwise read through the
    // pointer.
    if (d.weights != nullptr && d.opCount > 0 &&
        std::any_of(d.weights, d.weights + d.weightCount, [](uint16_t h) { return (h & 0x7FFFu) != 0; }))
        return true;
    std::fprintf(stderr, "nnrun: model '%s' has no trained weights in this build; it cannot be run\n", m.name);
    return false;
}

size_t inputFloats(const fx::ModelDesc& d) {
    const fx::TensorShape s = d.tensors[d.inputTensor];
    // The cast on the first factor makes the whole product size_t.
    return static_cast<size_t>(s.n) * s.h * s.w * s.c;
}

// Prints the tables as one JSON object. It needs no weights, so unlike the other model commands it
// does not ask runnable() and also works for a model that cannot be run. The trailing conditional
// in each loop leaves out the comma after the last element, which JSON does not allow.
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

// Fills dst with exactly inputFloats() values, from a picture or a raw dump. The choice rests on
// whether the image library recognises the content, so a raw file may carry any name.
bool readInput(const NamedModel& m, const char* path, float* dst) {
    const fx::TensorShape s = m.desc->tensors[m.desc->inputTensor];
    const size_t floats = inputFloats(*m.desc);
    if (isImageFile(path)) {
        RgbImage img;
        if (!loadRgb8(path, img) || img.width < 1 || img.height < 1) {
            std::fprintf(stderr, "nnrun: cannot decode image '%s'\n", path);
            return false;
        }
        // The loop below writes three values per pixel, so another channel count would not fit the
        // layout of dst.
        if (s.c != 3) {
            std::fprintf(stderr, "nnrun: model '%s' does not take an RGB input\n", m.name);
            return false;
        }
        for (int y = 0; y < s.h; ++y) {
            // Sampling at pixel centres: reducing 4 rows to 2 takes rows 1 and 3, and enlarging 2
            // to 4 takes 0, 0, 1, 1. The clamp keeps a result that rounds up from landing one past
            // the last row.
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
    // Opening at the end makes tellg() report the file size, which is why the seek back to 0 is
    // needed before reading.
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) {
        std::fprintf(stderr, "nnrun: cannot open '%s'\n", path);
        return false;
    }
    const std::streamoff bytes = f.tellg();
    // The size must match exactly, since raw data carries no shape of its own. A 128x128x3 input
    // is 49152 floats, so 196608 bytes.
    if (bytes != static_cast<std::streamoff>(floats * sizeof(float))) {
        std::fprintf(stderr,
                     "nnrun: '%s' is neither a PNG/JPEG picture nor raw float32 of the input size: %lld bytes, "
                     "expected %zu (%dx%dx%d floats)\n",
                     path, static_cast<long long>(bytes), floats * sizeof(float), s.h, s.w, s.c);
        return false;
    }
    f.seekg(0);
    f.read(reinterpret_cast<char*>(dst), static_cast<std::streamsize>(floats * sizeof(float)));
    // The stream state turns false when fewer bytes arrive than were asked for.
    return static_cast<bool>(f);
}

// The order matters: load() sets up the network for the model, readInput() writes straight into
// its input buffer, and only then does run() have something to compute. A refused model or input
// ends with status 1 before any output file is created.
int run(const NamedModel& m, const char* input, const std::string& prefix) {
    if (!runnable(m)) return 1;
    fx::NeuralNet net;
    net.load(*m.desc);
    if (!readInput(m, input, net.inputData())) return 1;
    net.run();
    std::printf("isa: %s\n", fx::nn::isaName(fx::nn::activeIsa()));
    const int outputs = m.desc->outputCount > 1 ? 2 : 1;
    for (int k = 0; k < outputs; ++k) {
        // Output k of the network belongs to the k-th output tensor of the description, whose
        // shape gives the number of floats to write.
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

// Fixed pseudo-random input in the range the analysers feed.
void fillBenchInput(const NamedModel& m, fx::NeuralNet& net) {
    float* in = net.inputData();
    // The fixed seed makes each run of the tool time the same input, so results can be compared.
    uint32_t state = 12345;
    for (size_t i = 0; i < inputFloats(*m.desc); ++i) {
        state = state * 1103515245u + 12345u;
        // The shift keeps the upper 24 bits, which a float holds exactly. Dividing by 2^24 gives a
        // value from 0 up to but not including 1, and 255 times the model's scale stretches it
        // over the range of 8-bit pixels: about -1 to 1 for face, 0 to 1 for the others.
        in[i] = static_cast<float>(state >> 8) * (1.0f / 16777216.0f) * m.inputScale * 255.0f + m.inputOffset;
    }
}

// A tenth of the timed runs but at least 3: 200 runs get 20, 10 runs get 3.
int warmupRuns(int runs) { return std::max(3, runs / 10); }

// Sorts its own copy, so the caller's order by run survives. An even count averages the middle
// two: {4, 1, 3, 2} gives 2.5. The list must not be empty, which main ensures by refusing fewer
// than one run.
double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

int bench(const NamedModel& m, int runs) {
    if (!runnable(m)) return 1;
    fx::NeuralNet net;
    net.load(*m.desc);
    fillBenchInput(m, net);
    const int warmup = warmupRuns(runs);
    // These runs are not timed; they let caches and clock speed settle before measuring.
    for (int i = 0; i < warmup; ++i) net.run();
    // Sized in advance so that the timing loop does no allocation.
    std::vector<double> ms(static_cast<size_t>(runs));
    for (double& t : ms) {
        const auto t0 = std::chrono::steady_clock::now();
        net.run();
        // steady_clock never jumps backwards, so an adjustment of the system time cannot distort a
        // sample.
        t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    const double median = medianOf(ms);
    std::printf(
        "{\"model\": \"%s\", \"isa\": \"%s\", \"runs\": %d, \"warmup\": %d, \"median_ms\": %.3f, \"min_ms\": %.3f}\n",
        m.name, fx::nn::isaName(fx::nn::activeIsa()), runs, warmup, median, *std::min_element(ms.begin(), ms.end()));
    return 0;
}

// What one kernel step computes, for the profile: its label (operator kind,
// kernel and stride for the convolution family, "+Op" for each operator folded
// into it), the multiply-adds of its arithmetic and the bytes of the tensors
// it reads and writes.
struct StepCost {
    std::string kind;    // operator kind (pointwise convolution apart), the summary's key
    std::string detail;  // kernel, stride, fused operators
    double macs = 0.0;
    double bytes = 0.0;
};

// Works from one step's arguments, in double so that large products do not overflow. Kinds without
// a formula here keep 0 multiply-adds and are described by their bytes alone.
StepCost stepCost(const fx::nn::OpArgs& a) {
    const fx::OpRecord& r = a.rec;
    StepCost c;
    c.kind = opName(r.type);
    const double outPixels = static_cast<double>(a.out.h) * a.out.w;
    const double taps = static_cast<double>(r.kernelH) * r.kernelW;
    const bool convFamily =
        r.type == fx::kOpConv2D || r.type == fx::kOpDepthwiseConv2D || r.type == fx::kOpTransposeConv2D;
    if (r.type == fx::kOpConv2D) {
        // Each output value sums the window over all input channels. A 112x112x32 output from 3
        // channels with a 3x3 kernel costs 112 * 112 * 32 * 9 * 3, about 10.8 million.
        c.macs = outPixels * a.out.c * taps * a.in.c;
        // Pointwise convolutions with stride 1 get their own kind, so the summary does not mix
        // them with larger windows.
        if (r.kernelH == 1 && r.kernelW == 1 && r.strideX == 1 && r.strideY == 1) c.kind += " 1x1";
    } else if (r.type == fx::kOpDepthwiseConv2D) {
        // Each output channel reads only its own input channel, so the input channel count does
        // not multiply in.
        c.macs = outPixels * a.out.c * taps;
    } else if (r.type == fx::kOpTransposeConv2D) {
        // Counted from the input side: each input pixel spreads a full window over the output,
        // whatever the stride.
        c.macs = static_cast<double>(a.in.h) * a.in.w * taps * a.out.c * a.in.c;
    }
    // A 3x3 kernel with stride 2 reads "3x3/2"; the stride shown is the vertical one.
    if (convFamily)
        c.detail = std::to_string(r.kernelH) + "x" + std::to_string(r.kernelW) + "/" + std::to_string(r.strideY);
    // A non-null y2 marks a folded operator, named by y2Op; y3 marks an addition folded in after
    // it.
    if (a.y2 != nullptr) c.detail += std::string(c.detail.empty() ? "" : " ") + "+" + opName(a.y2Op);
    if (a.y3 != nullptr) c.detail += " +Add";
    // Arrays read and written: inputs, output, fused results (and the addend).
    const size_t fusedArrays = (a.y2 != nullptr ? 1 : 0) + (a.y3 != nullptr ? 2 : 0);
    // The sizes count floats. The output counts once, plus once for y2 and twice for y3, its
    // result and its other addend: with both present ySize enters four times.
    c.bytes = static_cast<double>(a.xSize + a.x2Size + a.ySize * (1 + fusedArrays)) * sizeof(float);
    // The second half is costed by calling this function on its own arguments, then merged into
    // the first.
    if (a.pointwise != nullptr) {
        // A separable pair in one pass: both halves' multiply-adds, and the
        // depthwise result stays in a band instead of an array.
        const StepCost second = stepCost(*a.pointwise);
        c.kind = "Separable";
        c.detail += " +1x1";
        // The second label begins with "1x1/1", five characters already covered by "+1x1", so only
        // its folded operators are appended: "3x3/1 +1x1 +Relu6".
        if (second.detail.size() > 5) c.detail.append(second.detail, 5);
        c.macs += second.macs;
        // The intermediate result was counted twice, as the output of the first half and the input
        // of the second, so both are taken off again.
        c.bytes += second.bytes - 2.0 * static_cast<double>(a.ySize) * sizeof(float);
    }
    return c;
}

// The batch dimension is left out of the printed shape.
std::string shapeText(const fx::TensorShape& s) {
    return std::to_string(s.h) + "x" + std::to_string(s.w) + "x" + std::to_string(s.c);
}

// Gathers all timings first, then prints from their medians, so that neither printing nor the
// roofline measurement falls inside a timed region.
int profile(const NamedModel& m, int runs) {
    if (!runnable(m)) return 1;
    fx::NeuralNet net;
    net.load(*m.desc);
    fillBenchInput(m, net);
    // Includes steps folded into others, so that k stays a valid index for runStep() and
    // stepArgs().
    const size_t steps = net.stepCount();
    for (int i = 0; i < warmupRuns(runs); ++i) net.run();
    // times[k][run]: each step timed on its own, the steps in run order.
    std::vector<std::vector<double>> times(steps, std::vector<double>(static_cast<size_t>(runs)));
    std::vector<double> whole(static_cast<size_t>(runs));
    for (size_t run = 0; run < static_cast<size_t>(runs); ++run) {
        const auto r0 = std::chrono::steady_clock::now();
        // Steps go in ascending order within each run because later ones read what earlier ones
        // wrote; timing one step many times in a row would also keep its data unusually warm in
        // the cache.
        for (size_t k = 0; k < steps; ++k) {
            const auto t0 = std::chrono::steady_clock::now();
            net.runStep(k);
            times[k][run] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        }
        // Milliseconds, while the steps are in microseconds. This span also includes the clock
        // reads between steps.
        whole[run] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - r0).count();
    }
    struct KindTotal {
        std::string kind;
        int steps = 0;
        double us = 0.0, macs = 0.0;
    };
    std::vector<KindTotal> kinds;
    // Starts at zero, and skipped steps stay there, which is how the list of top steps leaves them
    // out.
    std::vector<double> medians(steps);
    double totalUs = 0.0, totalMacs = 0.0;
    // Measured at the active width, so the peak belongs to the same kind of instructions the
    // kernels ran with.
    const nnrun::Roofline roof = nnrun::measureRoofline(fx::nn::activeIsa());
    std::printf("# %s, isa %s, %d runs; per step: median microseconds, MMAC, GMAC/s, MB touched, GB/s\n", m.name,
                fx::nn::isaName(fx::nn::activeIsa()), runs);
    std::printf(
        "# this machine: %.1f GMAC/s of independent multiply-then-add pairs at this width, %.1f GB/s "
        "streaming a large array (read + written); peak%% and mem%% are each step's share of those\n",
        roof.macsPerSecond * 1e-9, roof.bytesPerSecond * 1e-9);
    std::printf("%4s  %-18s %-18s %-12s %-12s %9s %9s %7s %7s %7s %6s %6s\n", "step", "kind", "detail", "in", "out",
                "us", "MMAC", "GMAC/s", "MB", "GB/s", "peak%", "mem%");
    // Turns a rate per microsecond into a percentage of a rate per second: 50000 multiply-adds per
    // microsecond against a peak of 1e11 per second is 50 percent. A limit of zero gives 0 instead
    // of a division by it.
    auto share = [](double perUs, double perSecond) { return perSecond > 0.0 ? 100.0 * perUs * 1e6 / perSecond : 0.0; };
    double boundUs = 0.0;
    for (size_t k = 0; k < steps; ++k) {
        const fx::nn::OpArgs& a = net.stepArgs(k);
        if (a.rec.type == 0) continue;  // folded into an earlier step, or nothing to do
        const StepCost c = stepCost(a);
        const double us = medianOf(times[k]);
        medians[k] = us;
        totalUs += us;
        totalMacs += c.macs;
        auto it = std::find_if(kinds.begin(), kinds.end(), [&](const KindTotal& t) { return t.kind == c.kind; });
        // insert() returns a valid iterator to the new entry even if the vector had to reallocate;
        // the old one could not be used.
        if (it == kinds.end()) it = kinds.insert(kinds.end(), KindTotal{c.kind});
        it->steps += 1;
        it->us += us;
        it->macs += c.macs;
        // A step too short for the clock has a median of 0 and reports zero rates. Amounts per
        // microsecond times 1e-3 are billions per second, hence that factor in the output.
        const double macsPerUs = us > 0.0 ? c.macs / us : 0.0, bytesPerUs = us > 0.0 ? c.bytes / us : 0.0;
        std::printf("%4zu  %-18s %-18s %-12s %-12s %9.1f %9.3f %7.2f %7.2f %7.2f %6.1f %6.1f\n", k, c.kind.c_str(),
                    c.detail.c_str(), shapeText(a.in).c_str(),
                    shapeText(a.pointwise != nullptr ? a.pointwise->out : a.out).c_str(), us, c.macs * 1e-6,
                    macsPerUs * 1e-3, c.bytes * 1e-6, bytesPerUs * 1e-3, share(macsPerUs, roof.macsPerSecond),
                    share(bytesPerUs, roof.bytesPerSecond));
        // Adds the longer of the two minimum times. At 100 GMAC/s and 20 GB/s, a step with 10
        // million multiply-adds and 4 MB needs 100 us of arithmetic but 200 us of transfer, so it
        // adds 200.
        if (roof.macsPerSecond > 0.0 && roof.bytesPerSecond > 0.0)
            boundUs += std::max(c.macs / roof.macsPerSecond, c.bytes / roof.bytesPerSecond) * 1e6;
    }
    std::sort(kinds.begin(), kinds.end(), [](const KindTotal& x, const KindTotal& y) { return x.us > y.us; });
    // The two times need not agree: step medians may come from different runs, and the whole-run
    // figure includes the timing overhead.
    std::printf(
        "\n# per operator kind (sum of step medians %.1f us, whole-run median %.3f ms, %.1f MMAC, %.2f GMAC/s)\n",
        totalUs, medianOf(whole), totalMacs * 1e-6, totalUs > 0.0 ? totalMacs * 1e-3 / totalUs : 0.0);
    std::printf("%-18s %5s %9s %6s %9s %7s\n", "kind", "steps", "us", "share", "MMAC", "GMAC/s");
    for (const KindTotal& t : kinds)
        std::printf("%-18s %5d %9.1f %5.1f%% %9.3f %7.2f\n", t.kind.c_str(), t.steps, t.us,
                    totalUs > 0.0 ? 100.0 * t.us / totalUs : 0.0, t.macs * 1e-6,
                    t.us > 0.0 ? t.macs * 1e-3 / t.us : 0.0);
    // Stays at zero when either machine limit is missing, and the line is then left out.
    if (boundUs > 0.0)
        std::printf(
            "\n# roofline: every step at the slower of its two limits (its multiply-adds at the peak rate, "
            "its bytes at the streaming rate) would take %.1f us in all, against %.1f us measured\n",
            boundUs, totalUs);
    std::printf("\n# top steps by time\n");
    std::vector<size_t> order;
    for (size_t k = 0; k < steps; ++k)
        if (medians[k] > 0.0) order.push_back(k);
    // Sorts step numbers, not timings, so each printed row can still look up its arguments.
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return medians[x] > medians[y]; });
    // Any entry has a positive median, so totalUs is positive too and the share below divides by a
    // nonzero value.
    for (size_t i = 0; i < order.size() && i < 10; ++i) {
        const fx::nn::OpArgs& a = net.stepArgs(order[i]);
        const StepCost c = stepCost(a);
        std::printf("%4zu  %-18s %-18s %-12s %-12s %9.1f %5.1f%% %7.2f\n", order[i], c.kind.c_str(), c.detail.c_str(),
                    shapeText(a.in).c_str(), shapeText(a.pointwise != nullptr ? a.pointwise->out : a.out).c_str(),
                    medians[order[i]], 100.0 * medians[order[i]] / totalUs,
                    medians[order[i]] > 0.0 ? c.macs * 1e-3 / medians[order[i]] : 0.0);
    }
    return 0;
}

}  // namespace

// Settles the vector width first, from the environment and then from the flag, before any network
// is loaded or run. What remains in args is the command, the model name and the command's own
// arguments.
int main(int argc, char** argv) {
    // PINPRINT_NN_ISA names a width the same way --isa does; the flag wins.
    if (const char* forced = std::getenv("PINPRINT_NN_ISA")) {
        fx::nn::Isa isa;
        // Checked before the arguments, so a bad value in the variable ends the program even when
        // --isa is given.
        if (!fx::nn::parseIsa(forced, isa) || !fx::nn::forceIsa(isa)) {
            std::fprintf(stderr, "nnrun: PINPRINT_NN_ISA=%s is not a width this CPU offers\n", forced);
            return 2;
        }
    }
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        // The flag and its value are dropped wherever they appear, which keeps the positions in
        // args fixed. A repeated flag overrides the earlier one.
        if (std::strcmp(argv[i], "--isa") == 0) {
            fx::nn::Isa isa;
            if (i + 1 >= argc || !fx::nn::parseIsa(argv[i + 1], isa)) {
                std::fprintf(stderr, "nnrun: --isa takes scalar, sse, avx2 or avx512\n");
                return 2;
            }
            // A name can be valid and still be refused, when the width is not available here.
            if (!fx::nn::forceIsa(isa)) {
                std::fprintf(stderr, "nnrun: this CPU or build does not offer %s\n", argv[i + 1]);
                return 2;
            }
            ++i;
            continue;
        }
        args.emplace_back(argv[i]);
    }
    // Handled before the count check below, as this is the one command without a model name.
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
    if ((args[0] == "bench" || args[0] == "profile") && args.size() <= 3) {
        // atoi gives 0 for text that is not a number, so the test below rejects that along with
        // zero and negative counts.
        const int runs = args.size() == 3 ? std::atoi(args[2].c_str()) : 200;
        if (runs < 1) {
            std::fprintf(stderr, "nnrun: RUNS must be a positive number\n");
            return 2;
        }
        return args[0] == "bench" ? bench(*m, runs) : profile(*m, runs);
    }
    // Reached by an unknown command or a wrong number of arguments after a valid model name.
    return usage();
}
