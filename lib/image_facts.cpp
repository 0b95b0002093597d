/*
 * Asks the file system for an image's size and checks it before computing the CRC over the
 * content.
 */
#include "image_facts.h"

#include "crc32_2.h"
#include "error.h"
#include "file_io.h"
#include "record_writer.h"

namespace vorlax {

std::uint64_t image_size(const std::string& path) {
    return open_regular_file(path).size;
}

ImageFacts measure(const std::string& path) {
    const std::uint64_t size = image_size(path);
    // Equality is refused too, so the largest size that passes is 4294967294.
    if (size >= ERASED) {
        throw Error(path + " is " + std::to_string(size) +
                    " bytes long: an image must be shorter than 4294967295 bytes, since its size word "
                    "is 32 bits and 0xFFFFFFFF is the erased value that marks no image");
    }
    return {size, CRC32_2().from_bin(path)};
}

}  // namespace vorlax
