/*
 * Walks a FlatBuffers file held in memory. A table's constructor locates its vtable, fieldPos()
 * turns a field number into a file position, and deref() follows the 32-bit offset stored there to
 * a string, vector or child table. Position 0 means an absent field all along this path. Tables
 * point at the caller's vector, which must outlive them.
 */
#include "flatbuffer_reader.h"

#include <bit>

static_assert(std::endian::native == std::endian::little, "the reader assumes a little-endian host");

namespace modelgen {

// The vtable lies at pos minus a signed distance, so it may come before or after the table. Its
// first two bytes hold its own length, the next two are skipped, and 2-byte slots follow: a length
// of 10 gives three fields.
FlatTable::FlatTable(const std::vector<uint8_t>* file, size_t pos) : file_(file), pos_(pos) {
    const auto back = read<int32_t>(pos);
    const auto vt = static_cast<int64_t>(pos) - back;
    if (vt < 0 || static_cast<size_t>(vt) + 4 > file->size()) {
        throw std::runtime_error("flatbuffer vtable outside the file");
    }
    vtable_ = static_cast<size_t>(vt);
    const auto vtBytes = read<uint16_t>(vtable_);
    if (vtBytes < 4) throw std::runtime_error("flatbuffer vtable too short");
    vtableFields_ = (vtBytes - 4u) / 2u;
}

// A field number past the end of the vtable counts as absent, just like a slot holding 0.
size_t FlatTable::fieldPos(int field) const {
    if (file_ == nullptr || field < 0 || static_cast<size_t>(field) >= vtableFields_) return 0;
    const auto off = read<uint16_t>(vtable_ + 4 + 2 * static_cast<size_t>(field));
    return off == 0 ? 0 : pos_ + off;
}

size_t FlatTable::deref(int field) const {
    const size_t p = fieldPos(field);
    if (p == 0) return 0;
    // The offset counts from the field's own position, not from the table or the file start.
    const size_t target = p + read<uint32_t>(p);
    if (target >= file_->size()) throw std::runtime_error("flatbuffer offset outside the file");
    return target;
}

FlatTable FlatTable::table(int field) const {
    const size_t p = deref(field);
    return p == 0 ? FlatTable() : FlatTable(file_, p);
}

std::pair<size_t, size_t> FlatTable::byteRange(int field) const {
    const size_t p = deref(field);
    if (p == 0) return {0, 0};
    return {p + 4, checkedCount(p, 1)};
}

size_t FlatTable::checkedCount(size_t vectorPos, size_t elementBytes) const {
    // This read throws unless four bytes remain, so the subtraction below cannot wrap. Dividing
    // instead of multiplying keeps a huge count from overflowing.
    const size_t n = read<uint32_t>(vectorPos);
    if (n > (file_->size() - vectorPos - 4) / elementBytes) {
        throw std::runtime_error("flatbuffer vector longer than the file");
    }
    return n;
}

std::string FlatTable::string(int field) const {
    const auto [start, n] = byteRange(field);
    return std::string(reinterpret_cast<const char*>(file_->data()) + start, n);
}

std::vector<uint8_t> FlatTable::bytes(int field) const {
    const auto [start, n] = byteRange(field);
    return std::vector<uint8_t>(file_->begin() + static_cast<std::ptrdiff_t>(start),
                                file_->begin() + static_cast<std::ptrdiff_t>(start + n));
}

std::vector<int32_t> FlatTable::ints(int field) const {
    const size_t p = deref(field);
    std::vector<int32_t> out;
    if (p == 0) return out;
    const size_t n = checkedCount(p, 4);
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(read<int32_t>(p + 4 + 4 * i));
    return out;
}

std::vector<FlatTable> FlatTable::tables(int field) const {
    const size_t p = deref(field);
    std::vector<FlatTable> out;
    if (p == 0) return out;
    const size_t n = checkedCount(p, 4);
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t e = p + 4 + 4 * i;
        // Each element's offset is relative to its own slot.
        out.emplace_back(file_, e + read<uint32_t>(e));
    }
    return out;
}

FlatTable rootTable(const std::vector<uint8_t>& file) {
    if (file.size() < 8) throw std::runtime_error("file too short for a flatbuffer");
    uint32_t root;
    std::memcpy(&root, file.data(), 4);
    return FlatTable(&file, root);
}

}  // namespace modelgen
