#include "base/warnings.h"

#include <ostream>

namespace vorlax {

void Warnings::warn(std::string_view text) {
    if (out_) *out_ << "warning: " << text << std::endl;
}

Warnings& Warnings::none() {
    static Warnings dropped;
    return dropped;
}

}  // namespace vorlax
