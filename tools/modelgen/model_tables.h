// In-memory form of one network's tables while the generator builds, checks
// and writes them. Same records as the embedded constants.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/model_desc.h"

namespace modelgen {

struct ModelTables {
    std::vector<fx::TensorShape> tensors;  // tensor 0 is the input
    std::vector<fx::OpRecord> ops;         // op k writes tensor k + 1
    std::vector<uint16_t> weights;         // raw half bits; empty for a layout-only plan
    int32_t weightCount = 0;
    int32_t outputTensor0 = -1;
    int32_t outputTensor1 = -1;
};

// Layer sequences of the four embedded networks, with every shape derived from
// the operator rules (Same: ceil(in/stride); Valid: (in - k)/stride + 1) and
// weight ranges laid out contiguously, kernel then bias, in operator order.
ModelTables planFaceModel();
ModelTables planPersonModel(int32_t inputH, int32_t inputW, bool squareLayout);
ModelTables planDepthModel();

// Reads a TFLite file whose float16 constants sit behind DEQUANTIZE operators
// and maps its operators one to one onto our records. Throws
// std::runtime_error naming the operator when something has no mapping.
ModelTables importTflite(const std::vector<uint8_t>& file);

// First difference between two sets of tables (records, shapes, outputs,
// weight count), or an empty string when they agree.
std::string compareTables(const ModelTables& expected, const ModelTables& actual);

const char* opTypeName(int32_t type);

}  // namespace modelgen
