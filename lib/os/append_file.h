#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "os/file_io.h"

namespace vorlax {

// Opens the file `path` for appending, making it when missing (with the
// usual rights less the umask). A link, a folder, a FIFO or any other special
// file there is refused with a message naming the path; nothing already in
// the file is ever truncated or rewritten. Each write_fully on the result
// goes to the end of the file, whoever else appends to it.
UniqueFd open_append_file(const std::string& path);

// Writes all of `data` at the end of the file `fd` opened, also once a stop
// was asked for: the line that records a stopped update is written after it.
// Failures name `path`.
void append_to_file(int fd, std::span<const std::uint8_t> data, const std::string& path);

}  // namespace vorlax
