#include "image_facts.h"

#include "crc32_2.h"
#include "file_io.h"

namespace vorlax {

std::uint64_t image_size(const std::string& path) { return open_regular_file(path).size; }

std::uint32_t image_crc(const std::string& path) { return CRC32_2().from_bin(path); }

}  // namespace vorlax
