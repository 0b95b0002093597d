/*
 * Appends a record's fields to one growing buffer in the order of the calls: numbers as four
 * little-endian bytes, refused above 32 bits, and raw bytes unchanged.
 */
#include "record_writer.h"

#include <string>

#include "error.h"

namespace vorlax {

void RecordWriter::word(std::uint64_t value, std::string_view field) {
    if (value > 0xFFFFFFFFu) {
        throw Error("Value of " + std::string(field) +
                    " is above 0xFFFFFFFF and does not fit its 32-bit word");
    }
    const auto at = bytes_.size();
    bytes_.resize(at + 4);
    put_le32(bytes_.data() + at, static_cast<std::uint32_t>(value));
}

void RecordWriter::bytes(std::span<const std::uint8_t> data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
}

}  // namespace vorlax
