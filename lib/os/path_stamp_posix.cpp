/*
 * Stamps a path from one lstat call; any failure, even a denied one, yields nothing.
 */
#include <sys/stat.h>

#include "os/path_stamp.h"

namespace vorlax {

std::optional<PathStamp> path_stamp(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    // Widened before scaling to nanoseconds: 2 s and 5 ns give 2000000005.
    return PathStamp{static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

}  // namespace vorlax
