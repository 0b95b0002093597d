#include "crc/crc32_2.h"

#include <memory>

#include "base/error.h"
#include "crc/crc32_engine.h"
#include "os/file_io.h"

namespace vorlax {

namespace {
// Large enough that system calls cost nothing next to the CRC, small enough
// that memory does not depend on the image.
constexpr std::size_t FILE_PIECE = std::size_t{256} * 1024;

// Page-aligned: the kernel copies into a misaligned buffer about a third
// slower, which on a cached image costs more than the CRC itself.
struct alignas(4096) FilePiece {
    std::uint8_t bytes[FILE_PIECE];
};
}  // namespace

std::uint32_t CRC32_2::patial(const std::uint8_t* byte_array, std::size_t num_of_byte,
                              std::uint32_t previous_crc) const {
    // Means exactly crc32_engine::bytewise; the tests hold every faster step to it.
    return crc32_engine::fastest()(byte_array, num_of_byte, previous_crc);
}

std::uint32_t CRC32_2::from_array(const std::uint8_t* array, std::size_t num_of_byte) const {
    return patial(array, num_of_byte, 0xFFFFFFFFu);
}

std::uint32_t CRC32_2::from_bin(const std::string& bin_file) const {
    const OpenedFile file = open_regular_file(bin_file);
    return from_open_file(file.fd.get(), file.size, bin_file);
}

std::uint32_t CRC32_2::from_open_file(int fd, std::uint64_t size, const std::string& name) const {
    const auto piece = std::make_unique_for_overwrite<FilePiece>();
    std::uint8_t* const buffer = piece->bytes;
    std::uint32_t crc = 0xFFFFFFFFu;
    std::uint64_t remaining = size;
    while (remaining > 0) {
        const std::size_t want = remaining < FILE_PIECE ? static_cast<std::size_t>(remaining) : FILE_PIECE;
        const std::size_t got = read_up_to(fd, std::span(buffer, want), name);
        if (got < want) throw Error(name + ": file became shorter while it was being read");
        crc = patial(buffer, got, crc);
        remaining -= got;
    }
    return crc;
}

}  // namespace vorlax
