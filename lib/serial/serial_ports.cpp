#include "serial/serial_ports.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/ascii.h"
#include "base/error.h"
#include "base/printable_text.h"

namespace vorlax {

namespace fs = std::filesystem;

namespace {

// A sysfs attribute's first line without the white space around it, or ""
// when it cannot be read (a port unplugged while it is listed loses its
// attributes, not the listing). Attributes are small; a longer one is cut.
std::string attribute(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) return "";
    if (line.size() > 4096) line.resize(4096);
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; };
    const auto first = std::find_if_not(line.begin(), line.end(), space);
    const auto last = std::find_if_not(line.rbegin(), line.rend(), space).base();
    return first < last ? std::string(first, last) : "";
}

// The node's name under /dev: the DEVNAME of the entry's uevent, which the
// kernel gives the node, else the entry's name (sysfs writes '/' as '!').
std::string node_name(const fs::path& tty) {
    std::ifstream in(tty / "uevent", std::ios::binary);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("DEVNAME=") && line.size() > 8) return line.substr(8);
    std::string name = tty.filename().string();
    std::replace(name.begin(), name.end(), '!', '/');
    return name;
}

bool inside(const fs::path& path, const fs::path& root) {
    const auto [rest, in_path] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return rest == root.end() && in_path != path.end();
}

// The USB device the port belongs to: the nearest folder above its device
// with idVendor and idProduct (the interface between them has neither), or
// nothing for a port on no USB bus.
std::optional<fs::path> usb_device(const fs::path& device, const fs::path& sys_root) {
    std::error_code ec;
    const fs::path root = fs::canonical(sys_root, ec);
    if (ec) return std::nullopt;
    for (fs::path at = fs::canonical(device, ec); !ec && inside(at, root); at = at.parent_path()) {
        if (fs::exists(at / "idVendor", ec) && fs::exists(at / "idProduct", ec)) return at;
    }
    return std::nullopt;
}

// The by-id links of `dev_root`, by the node each one resolves to.
std::map<std::string, std::string> by_id_links(const fs::path& dev_root, const std::string& dev_text) {
    std::map<std::string, std::string> links;
    std::error_code ec;
    for (fs::directory_iterator it(dev_root / "serial" / "by-id", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code resolve_ec;
        const fs::path target = fs::weakly_canonical(it->path(), resolve_ec);
        if (resolve_ec) continue;
        const std::string link = dev_text + "/serial/by-id/" + it->path().filename().string();
        // Two links to one node: the first in name order, so the listing does
        // not depend on the folder's order.
        auto [found, added] = links.emplace(target.string(), link);
        if (!added && link < found->second) found->second = link;
    }
    return links;
}

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// A device's text for a quoted field: terminal-safe, and no '"' to end the
// quote early.
std::string quotable(const std::string& text) {
    std::string out;
    for (const char c : printable_text(text))
        out += c == '"' ? std::string("\\x22") : std::string(1, c);
    return out;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The digit run at `at` without its leading zeros (a lone 0 stays), and `at`
// moved past it.
std::string_view number_at(std::string_view text, std::size_t& at) {
    std::size_t end = at;
    while (end < text.size() && is_digit(text[end]))
        ++end;
    while (at + 1 < end && text[at] == '0')
        ++at;
    const std::string_view number = text.substr(at, end - at);
    at = end;
    return number;
}

}  // namespace

bool port_name_before(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            const std::string_view x = number_at(a, i);
            const std::string_view y = number_at(b, j);
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // The one that ran out first is a beginning of the other; "ttyS01" and
    // "ttyS1" run out together and still get one order.
    if (i == a.size() && j == b.size()) return a < b;
    return i == a.size();
}

std::vector<SerialPortEntry> list_sysfs_serial_ports(const std::string& sys_root,
                                                     const std::string& dev_root) {
    const fs::path class_folder = fs::path(sys_root) / "class" / "tty";
    const std::string dev_text = without_trailing_slashes(dev_root);
    std::error_code ec;
    fs::directory_iterator it(class_folder, ec);
    if (ec) throw Error(class_folder.string() + ": cannot list the serial ports: " + ec.message());

    const std::map<std::string, std::string> links = by_id_links(dev_root, dev_text);
    std::vector<SerialPortEntry> ports;
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path tty = it->path();
        std::error_code entry_ec;
        if (!fs::exists(tty / "device", entry_ec)) continue;
        if (attribute(tty / "type") == "0") continue;
        const std::string name = node_name(tty);
        const fs::path node = fs::path(dev_text) / name;
        if (!fs::exists(node, entry_ec)) continue;

        SerialPortEntry port;
        port.name = dev_text;
        port.name += "/" + name;
        if (const std::optional<fs::path> usb = usb_device(tty / "device", sys_root)) {
            port.vendor_id = ascii_lower(attribute(*usb / "idVendor"));
            port.product_id = ascii_lower(attribute(*usb / "idProduct"));
            port.serial_number = attribute(*usb / "serial");
            port.manufacturer = attribute(*usb / "manufacturer");
            port.product = attribute(*usb / "product");
        }
        const fs::path resolved = fs::weakly_canonical(node, entry_ec);
        if (const auto link = links.find(resolved.string()); !entry_ec && link != links.end())
            port.by_id = link->second;
        ports.push_back(std::move(port));
    }
    if (ec) throw Error(class_folder.string() + ": cannot list the serial ports: " + ec.message());
    std::sort(ports.begin(), ports.end(), [](const SerialPortEntry& a, const SerialPortEntry& b) {
        return port_name_before(a.name, b.name);
    });
    return ports;
}

void print_serial_ports(const std::vector<SerialPortEntry>& ports, std::ostream& out) {
    std::size_t width = 0;
    for (const SerialPortEntry& port : ports)
        width = std::max(width, printable_text(port.name).size());
    for (const SerialPortEntry& port : ports) {
        std::vector<std::string> fields;
        if (!port.vendor_id.empty() || !port.product_id.empty())
            fields.push_back(printable_text(port.vendor_id) + ":" + printable_text(port.product_id));
        if (!port.serial_number.empty()) fields.push_back("serial=" + printable_text(port.serial_number));
        std::string text = port.description;
        if (text.empty()) {
            text = port.manufacturer;
            if (!text.empty() && !port.product.empty()) text += " ";
            text += port.product;
        }
        if (!text.empty()) fields.push_back("\"" + quotable(text) + "\"");
        if (!port.by_id.empty()) fields.push_back(printable_text(port.by_id));

        std::string line = printable_text(port.name);
        if (!fields.empty()) line.resize(std::max(line.size(), width), ' ');
        for (const std::string& field : fields)
            line += "  " + field;
        out << line << '\n';
    }
}

}  // namespace vorlax
