#include <cstdlib>

#include "serial/serial_ports.h"

namespace vorlax {

// VORLAX_PORTS_ROOT, a folder holding sys/ and dev/, stands in for the
// system's roots in the end-to-end tests (docs/developing.md).
std::vector<SerialPortEntry> list_serial_ports() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
    if (const char* root = std::getenv("VORLAX_PORTS_ROOT"); root && *root)
        return list_sysfs_serial_ports(std::string(root) + "/sys", std::string(root) + "/dev");
    return list_sysfs_serial_ports("/sys", "/dev");
}

}  // namespace vorlax
