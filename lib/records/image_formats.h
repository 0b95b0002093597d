#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlax {

// The forms an image file comes in. A build's ELF, Intel HEX and S-record
// files say where each byte loads; a .bin (any other file) is the image itself.
enum class ImageFormat { Bin, Elf, IntelHex, SRecord };

// "ELF", "Intel HEX", "S-record" or "binary", for messages.
std::string_view format_name(ImageFormat format);

// A file's bytes as the readers take them: its size, and a read at an offset
// that gives fewer bytes than asked only at the file's end. Kept apart from the
// file system so that the readers run on bytes in memory too.
struct FileBytes {
    std::uint64_t size = 0;
    std::function<std::size_t(std::span<std::uint8_t>, std::uint64_t)> read_at;
};

// The fill between the runs of one image is erased flash; more than this is
// not one image but two memories (a RAM segment beside flash, say).
inline constexpr std::uint64_t MAX_IMAGE_FILL = 1u << 20;

// One stretch of bytes that loads at `address`: read from the file at
// `file_offset` (ELF, so a large segment is never held), or held in `bytes`
// (the text formats, decoded). `origin` names it in messages.
struct LoadedRun {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    std::uint64_t file_offset = 0;
    std::vector<std::uint8_t> bytes;
    std::string origin;
};

// What an ELF, Intel HEX or S-record file loads, laid flat: from its lowest
// loaded address to the end of its highest, the gaps filled with 0xFF.
struct FlatImage {
    ImageFormat format = ImageFormat::Elf;
    std::uint32_t address = 0;  // the lowest loaded address
    std::uint64_t size = 0;
    std::vector<LoadedRun> runs;  // by address, none overlapping

    // Up to `block.size()` bytes of the flat image from `offset`; fewer only at
    // its end. A file that no longer holds a run's bytes fails, naming `path`.
    std::size_t read(std::span<std::uint8_t> block, std::uint64_t offset, const FileBytes& file,
                     const std::string& path) const;
};

// The format a file's first bytes show: ELF by its magic; Intel HEX or
// S-record when its first line has the form of such a record (the reader then
// holds every line to its checksum, so a damaged record is refused rather than
// taken as binary); Bin otherwise. `head` is the file's first bytes, up to
// SNIFF_SIZE of them.
inline constexpr std::size_t SNIFF_SIZE = 1024;
ImageFormat sniff_image_format(std::span<const std::uint8_t> head);

// Reads `file` as `format` (not Bin). Refused in one line naming `path`: a
// truncated file, a record or segment that is malformed or fails its checksum
// (with its line), overlapping data, an address beyond 32 bits, more than
// MAX_IMAGE_FILL bytes of fill, an ELF file for a 64-bit or big-endian target,
// and an image of zero bytes.
FlatImage read_flat_image(ImageFormat format, const FileBytes& file, const std::string& path);

}  // namespace vorlax
