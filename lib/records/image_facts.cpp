/*
 * Opens an image file once and gives its size, CRC and bytes through that one open file. The
 * constructor looks at the first bytes: a plain binary is used as it is, while a recognised format
 * is parsed into a flat image held in `flat_`. From then on size, reads and CRC all follow the
 * flat image when there is one, and the raw file otherwise. Raw files are also checked for growth
 * while they are measured.
 */
#include "records/image_facts.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/error.h"
#include "base/hex_text.h"
#include "crc/crc32_2.h"
#include "records/record_writer.h"

namespace vorlax {

ImageFile::ImageFile(std::string path) : path_(std::move(path)), file_(open_regular_file(path_)) {
    std::array<std::uint8_t, SNIFF_SIZE> head{};
    std::size_t got = 0;
    try {
        got = read_up_to(fd(), std::span(head).first(std::min<std::uint64_t>(file_.size, SNIFF_SIZE)), path_,
                         0);
    } catch (const Error&) {
        return;  // measuring reports it, as for any image
    }
    if (const ImageFormat found = sniff_image_format(std::span(head).first(got)); found != ImageFormat::Bin)
        flat_ = read_flat_image(found, file_bytes(), path_);
}

// The reader captures `this`, so it must not outlive this object or be kept across a move of it.
// read() therefore makes a new one for each call.
FileBytes ImageFile::file_bytes() const {
    return {file_.size, [this](std::span<std::uint8_t> into, std::uint64_t offset) {
                return read_up_to(fd(), into, path_, offset);
            }};
}

std::optional<std::uint32_t> ImageFile::load_address() const {
    if (!flat_) return std::nullopt;
    return flat_->address;
}

// `offset` counts bytes of the flat image when there is one, not bytes of the file that describes
// it.
std::size_t ImageFile::read(std::span<std::uint8_t> block, std::uint64_t offset) const {
    if (flat_) return flat_->read(block, offset, file_bytes(), path_);
    return read_up_to(fd(), block, path_, offset);
}

ImageFacts ImageFile::measure() const {
    if (flat_) {
        // Below 0xFFFFFFFF bytes already: the reader refuses a longer one.
        std::vector<std::uint8_t> piece(std::size_t{256} * 1024);
        std::uint32_t crc = 0xFFFFFFFF;
        for (std::uint64_t at = 0; at < flat_->size;) {
            const std::size_t n = read(piece, at);
            // Each piece's CRC seeds the next, so the result is one CRC over the whole image with
            // at most 256 KiB buffered here.
            crc = CRC32_2().from_array(std::span(piece).first(n), crc);
            at += n;
        }
        return {flat_->size, crc};
    }
    const std::uint64_t opened_size = checked_size();
    const std::uint32_t crc = CRC32_2().from_open_file(fd(), opened_size, path_);
    // Asked after the CRC is taken, so bytes appended during the read are noticed; size and CRC
    // would otherwise describe only the front of the file.
    if (grew_past(opened_size))
        throw Error(path_ + ": the file changed while it was read (" + std::to_string(opened_size) +
                    " bytes when it was opened, more now)");
    return {opened_size, crc};
}

std::uint64_t ImageFile::checked_size() const {
    // Below 0xFFFFFFFF bytes already: the reader refuses a longer one.
    if (flat_) return flat_->size;
    if (file_.size >= ERASED) {
        throw Error(path_ + " is " + std::to_string(file_.size) +
                    " bytes long: an image must be shorter than 4294967295 bytes, since its size word "
                    "is 32 bits and 0xFFFFFFFF is the erased value that marks no image");
    }
    return file_.size;
}

ImageFacts measure(const std::string& path) {
    return ImageFile(path).measure();
}

bool ImageFile::grew_past(std::uint64_t size) const {
    // A flat image is what the file's records say, not the file's length.
    if (flat_) return size < flat_->size;
    std::array<std::uint8_t, 1> beyond{};
    // Offsets start at 0, so for a size of 100 this asks for the 101st byte. A failing read is
    // passed on here, unlike for an empty file below.
    if (size != 0) return read_up_to(fd(), beyond, path_, size) != 0;
    // An empty file that now reads a byte grew; one whose reads fail, as some
    // of the kernel's own files of size 0 do (/proc/self/mem), stays empty.
    try {
        return read_up_to(fd(), beyond, path_, 0) != 0;
    } catch (const Error&) {
        return false;
    }
}

std::string changed_while(const std::string& path, std::string_view doing, ImageFacts measured,
                          ImageFacts read) {
    // The CRCs are compared in the text only when both sizes agree; otherwise the sizes already
    // show the change. With 100 bytes measured and 101 read, it says "read more than 100 bytes",
    // since reading may have stopped early.
    return path + ": the file changed while " + std::string(doing) + " (measured " +
           std::to_string(measured.size) + " bytes with CRC " + hex_word(measured.crc) + ", read " +
           (read.size > measured.size ? "more than " + std::to_string(measured.size)
                                      : std::to_string(read.size)) +
           " bytes" + (read.size == measured.size ? " with CRC " + hex_word(read.crc) : std::string()) + ")";
}

}  // namespace vorlax
