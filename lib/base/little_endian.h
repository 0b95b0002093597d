#pragma once

#include <cstdint>

namespace vorlax {

// Little-endian numbers in bytes, as the records and ZIP archives hold them:
// the one reader and writer of each width.
inline std::uint16_t get_le16(const std::uint8_t* in) {
    return static_cast<std::uint16_t>(in[0] | in[1] << 8);
}

inline std::uint32_t get_le32(const std::uint8_t* in) {
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

inline std::uint64_t get_le64(const std::uint8_t* in) {
    return get_le32(in) | static_cast<std::uint64_t>(get_le32(in + 4)) << 32;
}

inline void put_le32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value >> 16);
    out[3] = static_cast<std::uint8_t>(value >> 24);
}

inline void put_le64(std::uint8_t* out, std::uint64_t value) {
    put_le32(out, static_cast<std::uint32_t>(value));
    put_le32(out + 4, static_cast<std::uint32_t>(value >> 32));
}

}  // namespace vorlax
