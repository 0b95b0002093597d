/*
 * Turns operating system error numbers into text through the standard generic category, alone or
 * inside a thrown Error.
 */
#include "base/error.h"

#include <system_error>

namespace vorlax {

std::string system_error_text(int err) {
    return std::generic_category().message(err);
}

void throw_system_error(const std::string& what, int err) {
    throw Error(what + ": " + system_error_text(err));
}

}  // namespace vorlax
