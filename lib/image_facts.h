#pragma once

#include <cstdint>
#include <string>

namespace vorlax {

// The size of an image file as the file system reports it. Refuses a missing
// path, a folder or a special file with a message naming the path.
std::uint64_t image_size(const std::string& path);

// The CRC-32/MPEG-2 of the whole image file.
std::uint32_t image_crc(const std::string& path);

}  // namespace vorlax
