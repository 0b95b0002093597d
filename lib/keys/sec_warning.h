#pragma once

#include <iosfwd>

#include "base/warnings.h"

namespace vorlax {

// Prints on `out` the warning shown whenever a loaded private key is the known
// default key: an empty line, the fourteen-line box, an empty line.
void display_sec_warning(std::ostream& out);

// The warning of a loaded private key that is the known default key: the box
// on `out`, then, under --strict, the end of the run (see Warnings::shown).
void warn_default_key(std::ostream& out, const Warnings& warnings);

}  // namespace vorlax
