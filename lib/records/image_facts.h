#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "os/file_io.h"
#include "records/image_formats.h"

namespace vorlax {

// An image's size in bytes and the CRC-32/MPEG-2 of its whole content.
struct ImageFacts {
    std::uint64_t size = 0;
    std::uint32_t crc = 0xFFFFFFFF;
};

// An image file opened once. Its size, its CRC and every byte a command sends
// of it come through this one descriptor, so that a record or an update never
// mixes the size of one moment with the content of another. An ELF, Intel HEX
// or S-record file is its flat image (image_formats.h): what it loads, from
// its lowest address, gaps filled with 0xFF; any other file is its own bytes.
class ImageFile {
public:
    // Refuses a missing path, a folder or a special file with a message
    // naming the path, and an ELF, Intel HEX or S-record file that is no
    // sound image.
    explicit ImageFile(std::string path);

    const std::string& path() const { return path_; }
    int fd() const { return file_.fd.get(); }
    ImageFormat format() const { return flat_ ? flat_->format : ImageFormat::Bin; }
    // The address the image is linked for, its lowest loaded one; none for a .bin.
    std::optional<std::uint32_t> load_address() const;
    // The flat image's size, or the size the file system reported when a .bin was opened.
    std::uint64_t size() const { return flat_ ? flat_->size : file_.size; }

    // Up to `block.size()` bytes of the image from `offset`; fewer only at its end.
    std::size_t read(std::span<std::uint8_t> block, std::uint64_t offset) const;

    // The image's size, refused as measure() refuses it, without reading it:
    // what a caller that measures the image later (on a thread of its own,
    // while other work reads the same bytes) records at once.
    std::uint64_t checked_size() const;

    // Reads the whole image for its CRC. A size word is 32 bits and 0xFFFFFFFF
    // is the erased value a loader reads as "no image", so an image that long
    // or longer is refused before its 4 GiB are read; one that became shorter
    // or longer than when it was opened fails.
    ImageFacts measure() const;

    // Whether a byte is there past the first `size` bytes: the file grew.
    bool grew_past(std::uint64_t size) const;

private:
    FileBytes file_bytes() const;

    std::string path_;
    OpenedFile file_;
    std::optional<FlatImage> flat_;
};

// Measures the image at `path` for a record, as ImageFile::measure.
ImageFacts measure(const std::string& path);

// The one-line failure of an image whose content is not what was measured:
// "<path>: the file changed while <doing> (measured N bytes with CRC X, read
// M bytes[ with CRC Y])"; the CRC read is named only when the sizes agree, and
// a `read` size past the measured one reads "more than N".
std::string changed_while(const std::string& path, std::string_view doing, ImageFacts measured,
                          ImageFacts read);

}  // namespace vorlax
