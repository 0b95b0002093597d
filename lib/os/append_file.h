#pragma once

#include <string>

#include "os/file_io.h"

namespace vorlax {

// Opens the file `path` for appending, making it when missing (with the
// usual rights less the umask). A link, a folder, a FIFO or any other special
// file there is refused with a message naming the path; nothing already in
// the file is ever truncated or rewritten. Each write_fully on the result
// goes to the end of the file, whoever else appends to it.
UniqueFd open_append_file(const std::string& path);

}  // namespace vorlax
