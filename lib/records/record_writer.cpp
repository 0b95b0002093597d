/*
 * Appends checked words and raw bytes to a growing record, and fills in the CRC that heads it.
 */
#include "records/record_writer.h"

#include <string>

#include "base/error.h"
#include "crc/crc32_2.h"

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

std::vector<std::uint8_t> serialize_with_crc(
    std::uint64_t& crc, const std::function<std::vector<std::uint8_t>()>& get_byte_array) {
    // The first pass serves only for its bytes after the CRC word. The callback must read the same
    // `crc` variable, or the second pass would not carry the new value.
    const std::vector<std::uint8_t> first = get_byte_array();
    crc = CRC32_2().from_array(std::span(first).subspan(4));
    return get_byte_array();
}

}  // namespace vorlax
