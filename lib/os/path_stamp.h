#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorlax {

// What tells one making of a path from the next: the inode of the path
// itself (a link as a link) and when it was made or last had its owner or
// mode changed. A device node or a link removed and made again under the
// same name, even for the same device, has another stamp.
struct PathStamp {
    std::uint64_t index = 0;
    std::int64_t changed_ns = 0;
    friend bool operator==(const PathStamp&, const PathStamp&) = default;
};

// The stamp of `path`; nothing when there is no such path, or where the
// system keeps no such thing (a COM port on Windows).
std::optional<PathStamp> path_stamp(const std::string& path);

}  // namespace vorlax
