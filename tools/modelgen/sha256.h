// SHA-256 of a byte string as 64 lowercase hex digits (FIPS 180-4), used to
// stamp the generated tables with the checksum of the file they came from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace modelgen {

std::string sha256Hex(const std::vector<uint8_t>& data);

}  // namespace modelgen
