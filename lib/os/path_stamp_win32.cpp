#include "os/path_stamp.h"

namespace vorlax {

// COM ports are no files; a port that goes is seen missing by the next look.
std::optional<PathStamp> path_stamp(const std::string& /*path*/) {
    return std::nullopt;
}

}  // namespace vorlax
