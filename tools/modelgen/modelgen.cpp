// modelgen: converts the trained networks shipped in the pinned npm packages
// into the constant model tables under models/.
//
//   modelgen [--depth-weights FILE.f16] [--only SYMBOL] NODE_MODULES_DIR OUT_DIR
//
// For each network it reads the TFLite file, maps its operators one to one
// onto our operator records, and refuses to write anything unless the result
// equals the layer plan of that network (every record field, every tensor
// shape, the outputs and the weight count). The depth network's tables come
// from its layer plan; its weights from --depth-weights, the little-endian
// half block that tools/depth/export.py writes (without it: all zeros).
// --only writes just the named constant (e.g. kDepthModel, which needs no
// npm packages).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

#include "model_tables.h"
#include "sha256.h"

namespace modelgen {
namespace {

struct NetworkSource {
    const char* symbol;      // the ModelDesc constant
    const char* outputFile;  // under OUT_DIR
    const char* package;     // npm package under NODE_MODULES_DIR
    const char* tflite;      // file inside the package; nullptr: no trained weights yet
    ModelTables (*plan)();
};

const NetworkSource kNetworks[] = {
    {"kFaceModel", "face_model.cpp", "@mediapipe/face_detection", "face_detection_short_range.tflite",
     planFaceModel},
    {"kPersonModelWide", "person_model_wide.cpp", "@mediapipe/selfie_segmentation",
     "selfie_segmentation_landscape.tflite", [] { return planPersonModel(144, 256, false); }},
    {"kPersonModelSquare", "person_model_square.cpp", "@mediapipe/selfie_segmentation",
     "selfie_segmentation.tflite", [] { return planPersonModel(256, 256, true); }},
    {"kDepthModel", "depth_model.cpp", nullptr, nullptr, planDepthModel},
};

constexpr int32_t kDepthWeightCount = 1352225;

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot open " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The "version" value of a package.json (first occurrence at top level is
// enough for the small manifests of these packages).
std::string packageVersion(const std::string& packageDir) {
    const std::vector<uint8_t> raw = readFile(packageDir + "/package.json");
    const std::string text(raw.begin(), raw.end());
    const size_t key = text.find("\"version\"");
    const size_t open = key == std::string::npos ? key : text.find('"', text.find(':', key));
    const size_t close = open == std::string::npos ? open : text.find('"', open + 1);
    if (close == std::string::npos) throw std::runtime_error("no version in " + packageDir + "/package.json");
    return text.substr(open + 1, close - open - 1);
}

std::string writeSource(const NetworkSource& net, const ModelTables& t, const std::string& provenance) {
    std::ostringstream s;
    s << "// generated, do not edit\n"
      << "// generator: tools/modelgen (modelgen NODE_MODULES_DIR models)\n"
      << provenance << "#include \"models/model_desc.h\"\n\nnamespace fx {\nnamespace {\n\n";

    s << "const TensorShape kTensors[" << t.tensors.size() << "] = {\n";
    for (size_t i = 0; i < t.tensors.size(); ++i) {
        const auto& x = t.tensors[i];
        s << "    {" << x.n << ", " << x.h << ", " << x.w << ", " << x.c << "},  // " << i << "\n";
    }
    s << "};\n\n";

    s << "// type, input, input2, output, strideX, strideY, padMode, activation,\n"
      << "// weightOffset, biasOffset, kernelH, kernelW\n";
    s << "const OpRecord kOps[" << t.ops.size() << "] = {\n";
    static const char* const kEnumNames[] = {
        "0",           "kOpConv2D",        "kOpDepthwiseConv2D", "kOpHardSwish", "kOpRelu",
        "kOpRelu6",    "kOpSigmoid",       "kOpAdd",             "kOpMul",       "kOpGlobalAvgPool",
        "kOpAvgPool",  "kOpMaxPool",       "kOpResize",          "kOpPad",       "kOpReshape",
        "kOpConcat",   "kOpTransposeConv2D"};
    for (size_t k = 0; k < t.ops.size(); ++k) {
        const auto& r = t.ops[k];
        s << "    {" << kEnumNames[r.type] << ", " << r.input << ", " << r.input2 << ", " << r.output << ", "
          << r.strideX << ", " << r.strideY << ", " << r.padMode << ", " << r.activation << ", " << r.weightOffset
          << ", " << r.biasOffset << ", " << r.kernelH << ", " << r.kernelW << "},  // " << k << "\n";
    }
    s << "};\n\n";

    if (t.weights.empty()) {
        s << "// No trained weights yet: an all-zero block of the final size keeps every\n"
          << "// weight range valid, so loading and running work and give zeros.\n"
          << "const uint16_t kWeights[" << t.weightCount << "] = {};\n\n";
    } else {
        s << "// IEEE 754 half-precision bit patterns, in operator order, each kernel\n"
          << "// followed by its bias.\n"
          << "const uint16_t kWeights[" << t.weights.size() << "] = {\n";
        char buf[16];
        for (size_t i = 0; i < t.weights.size(); ++i) {
            std::snprintf(buf, sizeof buf, "0x%04x,", t.weights[i]);
            s << (i % 12 == 0 ? "    " : " ") << buf;
            if (i % 12 == 11 || i + 1 == t.weights.size()) s << "\n";
        }
        s << "};\n\n";
    }

    const int32_t outputCount = t.outputTensor1 >= 0 ? 2 : 1;
    s << "}  // namespace\n\n"
      << "const ModelDesc " << net.symbol << " = {kTensors, " << t.tensors.size() << ", kOps, " << t.ops.size()
      << ", kWeights, " << t.weightCount << ", 0, " << t.outputTensor0 << ", " << t.outputTensor1 << ", "
      << outputCount << "};\n\n}  // namespace fx\n";
    return s.str();
}

// The depth block from tools/depth/export.py: exactly kDepthWeightCount
// little-endian halves.
std::vector<uint16_t> readHalfBlock(const std::vector<uint8_t>& file) {
    if (file.size() != static_cast<size_t>(kDepthWeightCount) * 2)
        throw std::runtime_error("depth weights: " + std::to_string(file.size()) + " bytes, expected " +
                                 std::to_string(static_cast<size_t>(kDepthWeightCount) * 2));
    std::vector<uint16_t> halves(file.size() / 2);
    for (size_t i = 0; i < halves.size(); ++i)
        halves[i] = static_cast<uint16_t>(file[2 * i] | (file[2 * i + 1] << 8));
    return halves;
}

void generate(const NetworkSource& net, const std::string& nodeModules, const std::string& outDir,
              const std::string& depthWeights) {
    ModelTables tables = net.plan();
    std::string provenance;
    if (net.tflite != nullptr) {
        const std::string packageDir = nodeModules + "/" + net.package;
        const std::vector<uint8_t> file = readFile(packageDir + "/" + net.tflite);
        ModelTables imported = importTflite(file);
        const std::string diff = compareTables(tables, imported);
        if (!diff.empty()) throw std::runtime_error(std::string(net.tflite) + " does not match the plan: " + diff);
        tables.weights = std::move(imported.weights);
        provenance = "// source: npm " + std::string(net.package) + "@" + packageVersion(packageDir) + ", " +
                     net.tflite + "\n// sha256: " + sha256Hex(file) +
                     "\n// weights: Apache-2.0, see models/LICENSE-weights\n";
    } else if (!depthWeights.empty()) {
        if (tables.weightCount != kDepthWeightCount) throw std::runtime_error("depth plan weight count");
        const std::vector<uint8_t> file = readFile(depthWeights);
        tables.weights = readHalfBlock(file);
        provenance = "// source: layer plan (tools/modelgen/model_plans.cpp) and the weights trained\n"
                     "// by tools/depth (export.py -> depth_weights.f16)\n// sha256: " +
                     sha256Hex(file) + "\n";
    } else {
        if (tables.weightCount != kDepthWeightCount) throw std::runtime_error("depth plan weight count");
        provenance = "// source: layer plan only (tools/modelgen/model_plans.cpp); trained weights\n"
                     "// are not part of this build and the weight block is all zeros.\n";
    }
    const std::string path = outDir + "/" + net.outputFile;
    std::ofstream out(path, std::ios::binary);
    out << writeSource(net, tables, provenance);
    if (!out) throw std::runtime_error("cannot write " + path);
    std::printf("%s: %zu tensors, %zu ops, %d weights -> %s\n", net.symbol, tables.tensors.size(),
                tables.ops.size(), tables.weightCount, path.c_str());
}

}  // namespace
}  // namespace modelgen

int main(int argc, char** argv) {
    std::string depthWeights, only;
    std::vector<std::string> dirs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--depth-weights" && i + 1 < argc) {
            depthWeights = argv[++i];
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            dirs.push_back(a);
        }
    }
    if (dirs.size() != 2) {
        std::fprintf(stderr, "usage: %s [--depth-weights FILE.f16] [--only SYMBOL] NODE_MODULES_DIR OUT_DIR\n",
                     argv[0]);
        return 2;
    }
    try {
        bool wrote = false;
        for (const auto& net : modelgen::kNetworks) {
            if (!only.empty() && only != net.symbol) continue;
            modelgen::generate(net, dirs[0], dirs[1], depthWeights);
            wrote = true;
        }
        if (!wrote) throw std::runtime_error("no network named " + only);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "modelgen: %s\n", e.what());
        return 1;
    }
    return 0;
}
