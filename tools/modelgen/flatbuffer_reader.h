// Bounds-checked reader for the parts of the FlatBuffers wire format that a
// TFLite model file uses: little-endian scalars, tables reached through 32-bit
// offsets, vtables of 16-bit field positions (0 = field absent), vectors of
// scalars, strings and vectors of tables. Every offset is checked against the
// file size; a malformed file throws std::runtime_error.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace modelgen {

class FlatTable {
public:
    FlatTable() = default;
    FlatTable(const std::vector<uint8_t>* file, size_t pos);

    bool valid() const { return file_ != nullptr; }
    bool has(int field) const { return fieldPos(field) != 0; }

    template <typename T>
    T scalar(int field, T fallback) const {
        const size_t p = fieldPos(field);
        return p == 0 ? fallback : read<T>(p);
    }
    FlatTable table(int field) const;
    std::string string(int field) const;
    std::vector<uint8_t> bytes(int field) const;
    std::vector<int32_t> ints(int field) const;
    std::vector<FlatTable> tables(int field) const;
    // Raw view of a vector of bytes: start and length inside the file.
    std::pair<size_t, size_t> byteRange(int field) const;

private:
    size_t fieldPos(int field) const;
    size_t deref(int field) const;  // 0 when absent
    // Element count of the vector at vectorPos, refused when it cannot fit.
    size_t checkedCount(size_t vectorPos, size_t elementBytes) const;
    template <typename T>
    T read(size_t at) const {
        if (at + sizeof(T) > file_->size() || at + sizeof(T) < at) {
            throw std::runtime_error("flatbuffer read beyond end of file");
        }
        T v;
        std::memcpy(&v, file_->data() + at, sizeof(T));
        return v;  // host is little-endian, as is the file format
    }

    const std::vector<uint8_t>* file_ = nullptr;
    size_t pos_ = 0;
    size_t vtable_ = 0;
    size_t vtableFields_ = 0;
};

// Root table of a file (offset stored in its first four bytes).
FlatTable rootTable(const std::vector<uint8_t>& file);

}  // namespace modelgen
