#include "error.h"

#include <cstring>

namespace vorlax {

void throw_system_error(const std::string& what, int err) {
    throw Error(what + ": " + std::strerror(err));
}

}  // namespace vorlax
