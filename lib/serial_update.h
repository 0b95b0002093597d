#pragma once

#include <iosfwd>
#include <string>

namespace vorlax {

// The option texts of `ius serial`, unread.
struct SerialUpdateTexts {
    std::string app_bin;
    std::string app_start_address;
    std::string app_version;
    std::string serial_port;
};

// Writes an image into the device on `serial_port` with a progress bar on
// `out` (`columns` wide, 0 when `out` is no terminal), then the completion line
// with the bytes sent and the time the whole update took.
void run_serial_update(const SerialUpdateTexts& texts, std::ostream& out, unsigned columns);

}  // namespace vorlax
