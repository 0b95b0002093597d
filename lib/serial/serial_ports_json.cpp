/*
 * Builds the whole port list as one JSON value in memory, then writes it in a single indented
 * dump.
 */
#include <nlohmann/json.hpp>

#include "serial/serial_ports.h"

namespace vorlax {

void print_serial_ports_json(const std::vector<SerialPortEntry>& ports, std::ostream& out) {
    using Json = nlohmann::ordered_json;
    const auto text = [](const std::string& value) { return value.empty() ? Json(nullptr) : Json(value); };
    // Made an array up front, so that a host without ports prints [] and not null.
    Json list = Json::array();
    for (const SerialPortEntry& port : ports) {
        Json entry;
        // The ordered_json type keeps insertion order, so these assignments fix the order of the
        // printed keys. The name skips `text` and stays a string.
        entry["name"] = port.name;
        entry["vendor_id"] = text(port.vendor_id);
        entry["product_id"] = text(port.product_id);
        entry["serial_number"] = text(port.serial_number);
        entry["manufacturer"] = text(port.manufacturer);
        entry["product"] = text(port.product);
        entry["description"] = text(port.description);
        entry["by_id"] = text(port.by_id);
        list.push_back(std::move(entry));
    }
    // A device's texts need not be UTF-8: what is not becomes U+FFFD.
    out << list.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

}  // namespace vorlax
