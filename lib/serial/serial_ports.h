#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vorlax {

// One serial port of this host, as `ius ports` lists it. Every text but the
// name is empty where the system does not tell it.
struct SerialPortEntry {
    std::string name;           // what --serial_port takes: "/dev/ttyUSB0", "COM3"
    std::string vendor_id;      // USB ids, four lower-case hex digits: "1a86"
    std::string product_id;     // "7523"
    std::string serial_number;  // the USB device's serial number
    std::string manufacturer;   // the USB device's own texts (Linux)
    std::string product;
    std::string description;  // the system's friendly name (Windows)
    std::string by_id;        // the stable link to it, /dev/serial/by-id/... (Linux)
};

// The serial ports of this host, in port_name_before order. Opens no port,
// since opening one can reset a board through its DTR line: on Linux it reads
// sysfs and /dev/serial/by-id (list_sysfs_serial_ports), on Windows it asks
// SetupAPI for the Ports class. serial_ports_posix.cpp and
// serial_ports_win32.cpp hold the two.
std::vector<SerialPortEntry> list_serial_ports();

// The ports of a Linux system whose sysfs is mounted at `sys_root` and whose
// device nodes are in `dev_root` ("/sys" and "/dev" on the host itself; a
// tree of folders and links in tests). A port is a /class/tty entry with a
// device behind it (virtual consoles, ptmx and console have none), whose
// serial_core "type" is not 0 (0: no UART, like the legacy ttyS ports every
// PC lists) and whose node is in `dev_root`. Fails only when the class
// folder cannot be listed.
std::vector<SerialPortEntry> list_sysfs_serial_ports(const std::string& sys_root,
                                                     const std::string& dev_root);

// Names in natural order: digit runs compare by their value, so ttyUSB2
// comes before ttyUSB10 and COM3 before COM10.
bool port_name_before(const std::string& a, const std::string& b);

// One line per port: the name first (padded so that what follows lines up),
// then what is known: "vvvv:pppp", "serial=...", the quoted texts, the
// by-id link. Texts from devices are made terminal-safe. Nothing when there
// are no ports.
void print_serial_ports(const std::vector<SerialPortEntry>& ports, std::ostream& out);

// One JSON array of objects with the keys name, vendor_id, product_id,
// serial_number, manufacturer, product, description and by_id, each a string
// or null. In serial_ports_json.cpp, as nlohmann-json has no Windows build in
// the cross check.
void print_serial_ports_json(const std::vector<SerialPortEntry>& ports, std::ostream& out);

}  // namespace vorlax
