#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/file_io.h"
#include "os/path_stamp.h"
#include "serial/serial_ports.h"

namespace vorlax {

// Which device a port name leads to: the file it names through links, or,
// where a port is no file (COM3), its name as Windows compares it ("com3" and
// "\\.\COM3" are COM3).
struct PortIdentity {
    std::optional<FileId> file;
    std::string name;

    static PortIdentity of(const std::string& port);
    friend bool operator==(const PortIdentity& a, const PortIdentity& b);
};

// A shell pattern's match of the whole of `text`: `*` any run of characters,
// `?` one, `[abc]`, `[a-z]` and `[!abc]` one of a set; `\` takes the next
// character as it is.
bool pattern_matches(std::string_view pattern, std::string_view text);

// A port present that a pattern names, under the name that matched.
struct MatchedPort {
    std::string name;
    PortIdentity identity;
    std::optional<PathStamp> stamp;  // of `name`
};

// The ports present that any of `patterns` matches, each device once (under
// the first of its names in that order), in port_name_before order: the names and
// by-id links of `listed` (the ports `ius ports` shows), and the character
// devices of the folder of a pattern that names one ("/dev/serial/by-id/
// usb-ACME_*", a test's links), whose last part alone may hold wildcards.
// Opens nothing.
std::vector<MatchedPort> matching_ports(const std::vector<std::string>& patterns,
                                        const std::vector<SerialPortEntry>& listed);

}  // namespace vorlax
