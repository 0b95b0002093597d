#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/little_endian.h"

namespace vorlax {

inline constexpr std::uint64_t ERASED = 0xFFFFFFFF;

// Serializes a record: 32-bit little-endian words, then raw bytes. Field values
// are held wider than 32 bits until here, so a value that does not fit its
// word is refused at the moment the record is serialized.
class RecordWriter {
public:
    void word(std::uint64_t value, std::string_view field);
    void bytes(std::span<const std::uint8_t> data);
    std::vector<std::uint8_t>& result() { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// Every record begins with a word holding the CRC-32/MPEG-2 of all bytes after
// it: serializes the record, stores that CRC in `crc` and serializes again.
std::vector<std::uint8_t> serialize_with_crc(
    std::uint64_t& crc, const std::function<std::vector<std::uint8_t>()>& get_byte_array);

}  // namespace vorlax
