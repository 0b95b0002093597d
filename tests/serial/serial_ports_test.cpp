#include "serial/serial_ports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

#ifndef _WIN32  // sysfs is Linux's: the Windows listing comes from SetupAPI
// A Linux host's sysfs and /dev as the kernel and udev lay them out, with
// the links they use: a CH340 adapter (ttyUSB0: its tty under the
// usb-serial port device under the interface), a Raspberry Pi Pico
// (ttyACM0: its tty right under the interface), both behind a root hub that
// has USB ids of its own, a legacy ttyS0 with no UART (type 0), a UART
// ttyS1 (type 4), a virtual console and the console, which have no device.
class SysfsTree {
public:
    SysfsTree() {
        const std::string usb = "devices/pci0000:00/0000:00:14.0/usb1";
        attributes(usb, {{"idVendor", "1d6b"}, {"idProduct", "0002"}, {"product", "xHCI Host Controller"}});

        attributes(usb + "/1-1", {{"idVendor", "1a86"}, {"idProduct", "7523"}, {"product", "USB Serial"}});
        attributes(usb + "/1-1/1-1:1.0", {{"bInterfaceNumber", "00"}});
        tty("ttyUSB0", usb + "/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0", "../../../ttyUSB0");

        attributes(usb + "/1-2", {{"idVendor", "2e8a"},
                                  {"idProduct", "000a"},
                                  {"manufacturer", "Raspberry Pi"},
                                  {"product", "Pico"},
                                  {"serial", "E660583883265F2D"}});
        attributes(usb + "/1-2/1-2:1.0", {{"bInterfaceNumber", "00"}});
        tty("ttyACM0", usb + "/1-2/1-2:1.0/tty/ttyACM0", "../../../1-2:1.0");

        tty("ttyS0", "devices/platform/serial8250/tty/ttyS0", "../../../serial8250", "0");
        tty("ttyS1", "devices/pnp0/00:01/tty/ttyS1", "../../../00:01", "4");
        tty("tty0", "devices/virtual/tty/tty0");
        tty("console", "devices/virtual/tty/console");

        fs::create_directories(dev() / "serial" / "by-id");
        fs::create_symlink("../../ttyUSB0", dev() / "serial/by-id/usb-1a86_USB_Serial-if00-port0");
        fs::create_symlink("../../ttyACM0",
                           dev() / "serial/by-id/usb-Raspberry_Pi_Pico_E660583883265F2D-if00");
    }

    fs::path sys() const { return fs::path(root.path()) / "sys"; }
    fs::path dev() const { return fs::path(root.path()) / "dev"; }
    std::string dev_text() const { return dev().string(); }

    // A tty in devices/ at `at`, its class link, its device link when it
    // has one, its serial_core type when given, and its node in dev/.
    void tty(const std::string& name, const std::string& at, const std::string& device = "",
             const std::string& type = "") const {
        const fs::path folder = sys() / at;
        fs::create_directories(folder);
        write_text(folder / "uevent", "MAJOR=188\nMINOR=0\nDEVNAME=" + name + "\n");
        if (!device.empty()) fs::create_directory_symlink(device, folder / "device");
        if (!type.empty()) write_text(folder / "type", type + "\n");
        fs::create_directories(sys() / "class/tty");
        fs::create_directory_symlink("../../" + at, sys() / "class/tty" / name);
        fs::create_directories(dev());
        write_text(dev() / name, "");
    }

    void attributes(const std::string& at,
                    const std::vector<std::pair<std::string, std::string>>& values) const {
        fs::create_directories(sys() / at);
        for (const auto& [name, value] : values)
            write_text(sys() / at / name, value + "\n");
    }

    TempDir root;
};

std::vector<std::string> names(const std::vector<SerialPortEntry>& ports) {
    std::vector<std::string> found;
    found.reserve(ports.size());
    for (const SerialPortEntry& port : ports)
        found.push_back(port.name);
    return found;
}

TEST(SerialPorts, ListsThePortsOfASysfsTree) {
    const SysfsTree tree;
    const std::string dev = tree.dev_text();
    const std::vector<SerialPortEntry> ports = list_sysfs_serial_ports(tree.sys(), tree.dev());
    ASSERT_EQ(names(ports), (std::vector<std::string>{dev + "/ttyACM0", dev + "/ttyS1", dev + "/ttyUSB0"}));

    // The Pico's ids and texts come from its USB device, not from the root hub above it.
    EXPECT_EQ(ports[0].vendor_id, "2e8a");
    EXPECT_EQ(ports[0].product_id, "000a");
    EXPECT_EQ(ports[0].serial_number, "E660583883265F2D");
    EXPECT_EQ(ports[0].manufacturer, "Raspberry Pi");
    EXPECT_EQ(ports[0].product, "Pico");
    EXPECT_EQ(ports[0].by_id, dev + "/serial/by-id/usb-Raspberry_Pi_Pico_E660583883265F2D-if00");

    // A UART on no USB bus: its name alone.
    EXPECT_EQ(ports[1].vendor_id + ports[1].product_id + ports[1].serial_number + ports[1].manufacturer +
                  ports[1].product + ports[1].description + ports[1].by_id,
              "");

    // The adapter's ids two levels up, through the usb-serial port device.
    EXPECT_EQ(ports[2].vendor_id, "1a86");
    EXPECT_EQ(ports[2].product_id, "7523");
    EXPECT_EQ(ports[2].serial_number, "");
    EXPECT_EQ(ports[2].manufacturer, "");
    EXPECT_EQ(ports[2].product, "USB Serial");
    EXPECT_EQ(ports[2].by_id, dev + "/serial/by-id/usb-1a86_USB_Serial-if00-port0");
}

// What sysfs lists but no one can open is left out: a port whose node is
// not in /dev (a container sees the host's sysfs); a by-id link whose node
// is gone names no port.
TEST(SerialPorts, LeavesOutPortsWithoutANode) {
    SysfsTree tree;
    fs::remove(tree.dev() / "ttyACM0");
    fs::create_symlink("../../ttyACM9", tree.dev() / "serial/by-id/usb-gone-if00");
    const std::string dev = tree.dev_text();
    EXPECT_EQ(names(list_sysfs_serial_ports(tree.sys(), tree.dev())),
              (std::vector<std::string>{dev + "/ttyS1", dev + "/ttyUSB0"}));
}

TEST(SerialPorts, NoClassFolderFailsAndAnEmptyOneListsNothing) {
    const TempDir root;
    const std::string missing = root / "sys/class/tty";
    try {
        list_sysfs_serial_ports(root / "sys", root / "dev");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  missing + ": cannot list the serial ports: No such file or directory");
    }
    fs::create_directories(missing);
    EXPECT_TRUE(list_sysfs_serial_ports(root / "sys", root / "dev").empty());
}

#endif

TEST(SerialPorts, NamesInNaturalOrder) {
    const std::vector<std::vector<std::string>> ordered = {
        {"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS10", "/dev/ttyUSB0"},
        {"COM1", "COM2", "COM9", "COM10", "COM11", "COM100"},
        {"a007", "a7", "a8", "a08b", "a8c"},  // a leading zero does not count, except to break a tie
    };
    for (const std::vector<std::string>& list : ordered) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            for (std::size_t j = 0; j < list.size(); ++j)
                EXPECT_EQ(port_name_before(list[i], list[j]), i < j) << list[i] << " " << list[j];
        }
    }
}

// The name leads each line, padded so that the rest lines up; what is not
// known is left out; a device's texts cannot reach the terminal raw.
TEST(SerialPorts, TextListing) {
    std::vector<SerialPortEntry> ports(4);
    ports[0].name = "/dev/ttyACM0";
    ports[0].vendor_id = "2e8a";
    ports[0].product_id = "000a";
    ports[0].serial_number = "E66";
    ports[0].manufacturer = "Raspberry Pi";
    ports[0].product = "Pico";
    ports[0].by_id = "/dev/serial/by-id/usb-Raspberry_Pi_Pico_E66-if00";
    ports[1].name = "/dev/ttyS1";
    ports[2].name = "/dev/ttyS2";
    // NOLINTNEXTLINE(misc-misleading-bidirectional): the control is the case under test
    ports[2].product = "odd \"name\"\x1b[2J\xe2\x80\xae";
    ports[3].name = "COM10";
    ports[3].vendor_id = "0403";
    ports[3].product_id = "6001";
    ports[3].manufacturer = "FTDI";
    ports[3].description = "USB Serial Port (COM10)";
    std::ostringstream out;
    print_serial_ports(ports, out);
    EXPECT_EQ(out.str(),
              "/dev/ttyACM0  2e8a:000a  serial=E66  \"Raspberry Pi Pico\"  "
              "/dev/serial/by-id/usb-Raspberry_Pi_Pico_E66-if00\n"
              "/dev/ttyS1\n"
              "/dev/ttyS2    \"odd \\x22name\\x22\\x1b[2J\\xe2\\x80\\xae\"\n"
              "COM10         0403:6001  \"USB Serial Port (COM10)\"\n");

    std::ostringstream none;
    print_serial_ports({}, none);
    EXPECT_EQ(none.str(), "");
}

#ifndef _WIN32
// The command end to end on the tree: the environment variable stands in for
// the roots.
class SerialPortsCommand : public ::testing::Test {
protected:
    test::RunResult ports(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"VORLAX_PORTS_ROOT=" + tree.root.path(), VORLAX_BINARY, "ius",
                                         "ports"};
        args.insert(args.end(), extra.begin(), extra.end());
        return test::run_program("env", args);
    }

    SysfsTree tree;
};

TEST_F(SerialPortsCommand, PrintsOneLinePerPort) {
    const std::string dev = tree.dev_text();
    const test::RunResult r = ports();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, dev + "/ttyACM0  2e8a:000a  serial=E660583883265F2D  \"Raspberry Pi Pico\"  " + dev +
                         "/serial/by-id/usb-Raspberry_Pi_Pico_E660583883265F2D-if00\n" + dev + "/ttyS1\n" +
                         dev + "/ttyUSB0  1a86:7523  \"USB Serial\"  " + dev +
                         "/serial/by-id/usb-1a86_USB_Serial-if00-port0\n");
}

TEST_F(SerialPortsCommand, JsonIsOneArrayWithEveryKeyInEachObject) {
    const std::string dev = tree.dev_text();
    const test::RunResult r = ports({"--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const nlohmann::ordered_json expected = nlohmann::ordered_json::parse(R"([
        {"name": "DEV/ttyACM0", "vendor_id": "2e8a", "product_id": "000a", "serial_number": "E660583883265F2D",
         "manufacturer": "Raspberry Pi", "product": "Pico", "description": null,
         "by_id": "DEV/serial/by-id/usb-Raspberry_Pi_Pico_E660583883265F2D-if00"},
        {"name": "DEV/ttyS1", "vendor_id": null, "product_id": null, "serial_number": null,
         "manufacturer": null, "product": null, "description": null, "by_id": null},
        {"name": "DEV/ttyUSB0", "vendor_id": "1a86", "product_id": "7523", "serial_number": null,
         "manufacturer": null, "product": "USB Serial", "description": null,
         "by_id": "DEV/serial/by-id/usb-1a86_USB_Serial-if00-port0"}
    ])");
    std::string text = expected.dump();
    for (std::size_t at = text.find("DEV"); at != std::string::npos; at = text.find("DEV", at))
        text.replace(at, 3, dev);
    EXPECT_EQ(nlohmann::ordered_json::parse(r.out), nlohmann::ordered_json::parse(text)) << r.out;
}

TEST_F(SerialPortsCommand, NoPortsPrintNothingAndNoSysfsFails) {
    fs::remove_all(tree.sys() / "class" / "tty");
    fs::create_directories(tree.sys() / "class" / "tty");
    test::RunResult r = ports();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    r = ports({"--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[]\n");

    fs::remove_all(tree.sys());
    r = ports();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, (tree.sys() / "class" / "tty").string() +
                         ": cannot list the serial ports: No such file or directory\n");
}

#endif

}  // namespace
}  // namespace vorlax
