#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vorlax {

// CRC-32/MPEG-2: initial value 0xFFFFFFFF, no reflection, no final xor. Every
// integrity value the device checks comes from here, so it is fixed bit for bit.
class CRC32_2 {
public:
    std::uint32_t from_array(const std::uint8_t* array, std::size_t num_of_byte) const;
    std::uint32_t from_array(std::span<const std::uint8_t> array) const {
        return from_array(array.data(), array.size());
    }
    // Continues the CRC of one stream over its next piece; a stream starts
    // from 0xFFFFFFFF, so from_array(a) equals from_array(a, 0xFFFFFFFF).
    std::uint32_t from_array(std::span<const std::uint8_t> piece, std::uint32_t previous_crc) const {
        return patial(piece.data(), piece.size(), previous_crc);
    }
    // CRC of a whole file, read in bounded pieces so memory stays constant.
    std::uint32_t from_bin(const std::string& bin_file) const;
    // The same over the first `size` bytes of the open file `fd` (named
    // `name` in messages), read at their offsets: the file's position does
    // not matter and does not change. Fewer bytes there fails. A large file
    // is read on two threads while the CRC runs.
    std::uint32_t from_open_file(int fd, std::uint64_t size, const std::string& name) const;

private:
    friend class CRC32_2Patial;
    // Runs `num_of_byte` bytes through the register starting from `previous_crc`
    // (crc32_engine's byte step, done as fast as this CPU allows); chains the
    // pieces of one stream.
    std::uint32_t patial(const std::uint8_t* byte_array, std::size_t num_of_byte,
                         std::uint32_t previous_crc) const;
};

}  // namespace vorlax
