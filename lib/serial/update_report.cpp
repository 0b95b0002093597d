/*
 * Turns the outcome of one device's update into a line of JSON and appends it to the report file.
 * A caller finds the port's entry with listed_port and passes it to write, which has line build
 * the text and then appends it under the mutex. The keys come out in the order they are assigned,
 * because the JSON type is the ordered one, and a value that is not known is written as null, so
 * its key is still there.
 */
#include "serial/update_report.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <span>

#include "base/hex_text.h"
#include "base/rounding.h"
#include "base/version.h"
#include "os/append_file.h"
#include "os/source_date.h"

namespace vorlax {

namespace {

using Json = nlohmann::ordered_json;

Json text_or_null(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

Json nonempty_or_null(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

Json usb_json(const std::optional<SerialPortEntry>& entry) {
    // One of the two ids is enough for an object; the missing one is then null inside it.
    if (!entry || (entry->vendor_id.empty() && entry->product_id.empty())) return nullptr;
    Json usb = Json::object();
    usb["vendor_id"] = nonempty_or_null(entry->vendor_id);
    usb["product_id"] = nonempty_or_null(entry->product_id);
    usb["serial_number"] = nonempty_or_null(entry->serial_number);
    usb["manufacturer"] = nonempty_or_null(entry->manufacturer);
    usb["product"] = nonempty_or_null(entry->product);
    return usb;
}

}  // namespace

std::optional<SerialPortEntry> listed_port(const std::string& port,
                                           const std::vector<SerialPortEntry>& listed) {
    const std::optional<FileId> id = file_id(port);
    for (const SerialPortEntry& entry : listed) {
        // Without the empty check, an empty port name would match the first entry that has no
        // by-id link.
        if (entry.name == port || (!entry.by_id.empty() && entry.by_id == port)) return entry;
        // Catches another path to the same device, such as a link. The test of id comes first
        // because two empty optionals compare equal, which would match an unrelated entry.
        if (id && file_id(entry.name) == id) return entry;
    }
    return std::nullopt;
}

std::string iso8601_utc_ms(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // Division truncates towards zero, so a time before 1970 needs one second less: -1 ms gives
    // second -1 and, below, 999 ms, hence 23:59:59.999.
    const auto whole = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    const std::tm tm = utc_time(whole);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(((ms % 1000) + 1000) % 1000));
    return text;
}

UpdateReport::UpdateReport(const std::string& path) : path_(path), fd_(open_append_file(path)) {}

std::string UpdateReport::line(const DeviceOutcome& outcome, const UpdateFacts& facts,
                               const std::optional<SerialPortEntry>& entry) {
    Json j = Json::object();
    j["port"] = outcome.port;
    j["by_id"] = entry ? nonempty_or_null(entry->by_id) : Json(nullptr);
    j["usb"] = usb_json(entry);
    j["package"] = text_or_null(facts.package);
    j["package_sha256"] = text_or_null(facts.package_sha256);
    j["image"] = facts.image;
    j["image_sha256"] = text_or_null(facts.image_sha256);
    j["slot"] = text_or_null(facts.slot);
    j["start_address"] = hex_word(facts.descriptor.start_address);
    j["version"] = hex_word(facts.descriptor.version);
    j["image_crc"] = hex_word(facts.descriptor.crc);
    j["bytes"] = facts.descriptor.size;
    j["started"] = iso8601_utc_ms(outcome.started);
    // Rounded to whole milliseconds: 1.23456 becomes 1235, then 1.235.
    j["seconds"] = static_cast<double>(round_half_away(outcome.seconds * 1000)) / 1000;
    // A stopped update also reads "failed"; only its error text tells it apart.
    j["result"] = outcome.ok ? "ok" : "failed";
    j["error"] = outcome.ok ? Json(nullptr) : Json(outcome.error);
    j["tool_version"] = VERSION;
    // Names and texts from devices may be any bytes: replaced, never refused.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void UpdateReport::write(const DeviceOutcome& outcome, const UpdateFacts& facts,
                         const std::optional<SerialPortEntry>& entry) {
    // Built before the lock is taken, so threads wait only for the append.
    const std::string text = line(outcome, facts, entry) + "\n";
    const std::lock_guard<std::mutex> lock(mutex_);
    // One write of the whole line, at the end of the file.
    append_to_file(fd_.get(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                   path_);
}

}  // namespace vorlax
