/*
 * Prints warnings and, in a strict sink, throws after the line is flushed; the shared default sink
 * has no stream and is not strict, so it does neither.
 */
#include "base/warnings.h"

#include <ostream>
#include <string>

namespace vorlax {

void Warnings::warn(std::string_view text) {
    if (out_) *out_ << "warning: " << text << std::endl;
    if (strict_) throw StrictStop(std::string(STRICT_MESSAGE));
}

void Warnings::shown(std::string_view what) const {
    if (strict_) throw StrictStop(std::string(what).append(": ").append(STRICT_MESSAGE));
}

Warnings& Warnings::none() {
    static Warnings dropped;
    return dropped;
}

}  // namespace vorlax
