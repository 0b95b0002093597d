#pragma once

#include <cstdint>
#include <string>

namespace vorlax {

// The size of an image file as the file system reports it. Refuses a missing
// path, a folder or a special file with a message naming the path.
std::uint64_t image_size(const std::string& path);

// An image's size in bytes and the CRC-32/MPEG-2 of its whole content.
struct ImageFacts {
    std::uint64_t size = 0;
    std::uint32_t crc = 0xFFFFFFFF;
};

// Measures an image for a record. A size word is 32 bits and 0xFFFFFFFF is
// the erased value a loader reads as "no image", so an image that long or
// longer is refused as soon as it is measured, before its 4 GiB are read.
ImageFacts measure(const std::string& path);

}  // namespace vorlax
