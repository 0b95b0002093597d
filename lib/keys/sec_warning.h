#pragma once

#include <iosfwd>

namespace vorlax {

// Prints on `out` the warning shown whenever a loaded private key is the known
// default key: an empty line, the fourteen-line box, an empty line.
void display_sec_warning(std::ostream& out);

}  // namespace vorlax
