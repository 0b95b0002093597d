// The reports of `inspect`: the text a developer reads and the JSON object a
// CI job parses, from one Inspection.

#include "inspect/inspect_report.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <ostream>

#include "base/error.h"
#include "base/hex_text.h"
#include "base/printable_text.h"
#include "base/warnings.h"
#include "records/record_view.h"

namespace vorlax {

namespace {

using Json = nlohmann::ordered_json;

// What a valid signature of an OTA settings record vouches for. The device's
// format binds an image by its size and CRC alone, and a CRC is easily kept
// by a chosen change, so the report says so wherever it reports a signature.
constexpr const char* SIGNATURE_COVERS =
    "the signature covers the record only, which binds each image by its size and CRC-32: a deliberate "
    "change can keep both, so a valid signature does not vouch for the images' bytes";

// How a kind is named in the text report and in JSON.
struct KindNames {
    const char* shown;
    const char* key;
};

KindNames names_of(InspectedKind kind) {
    switch (kind) {
        case InspectedKind::BootSettings:
            return {"boot settings record", "boot_settings"};
        case InspectedKind::OtaRecord:
            return {"OTA settings record", "ota_record"};
        case InspectedKind::OtaPackage:
            return {"OTA package", "ota_package"};
    }
    // Reached only with a value outside the enum. The strings are empty rather than null because
    // the text report streams them, and streaming a null pointer is not allowed.
    return {"", ""};
}

// The text report shouts a failure; JSON keeps every result in lower case.
std::string result_text(CheckResult result, bool json = false) {
    switch (result) {
        case CheckResult::Ok:
            return "ok";
        case CheckResult::Failed:
            return json ? "failed" : "FAILED";
        case CheckResult::Warning:
            return "warning";
        case CheckResult::Skipped:
            return "skipped";
    }
    return "";
}

std::string word_text(std::uint64_t word) {
    // Only the text report replaces the erased word; JSON keeps it as the number 4294967295.
    return word == ERASED ? "erased" : hex_word(word);
}

std::string padded(std::string text, std::size_t width) {
    // The test also keeps the unsigned subtraction from wrapping. Longer text comes back whole,
    // never cut: "bank1" at width 14 gains nine blanks, while a 20-byte name at that width gains
    // none.
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

bool is_boot(const Inspection& inspection) {
    return inspection.kind == InspectedKind::BootSettings;
}

std::string digest_text(const std::optional<Sha256>& digest) {
    return digest ? sha256_text(*digest) : "";
}

Json digest_json(const std::optional<Sha256>& digest) {
    // A null pointer becomes JSON null, so a missing digest is not mistaken for text.
    if (!digest) return nullptr;
    return sha256_text(*digest);
}

const char* field_name(const Inspection& inspection) {
    return is_boot(inspection) ? "public key" : "signature";
}

void print_record(const Inspection& inspection, std::ostream& out) {
    out << "Record: CRC " << word_text(inspection.stored_crc);
    if (inspection.master_boot_force_update)
        out << ", master_boot_force_update " << word_text(*inspection.master_boot_force_update);
    out << '\n';
    // The first two widths leave two blanks after the longest text expected: "image_update" has 12
    // characters in 14, and "start address" has 13 in 15.
    constexpr std::size_t NAME = 14;
    constexpr std::size_t ADDRESS = 15;
    constexpr std::size_t WORD = 12;
    out << "  " << padded("slot", NAME) << padded("start address", ADDRESS) << padded("size", WORD)
        << padded("crc", WORD) << (is_boot(inspection) ? padded("version", WORD) + "activation" : "version")
        << '\n';
    for (const DecodedSlot& slot : inspection.slots) {
        out << "  " << padded(slot.name, NAME) << padded(word_text(slot.image.start_address), ADDRESS)
            << padded(word_text(slot.image.size), WORD) << padded(word_text(slot.image.crc), WORD);
        // The version is padded only when an activation follows, so a line does not end in blanks.
        // The heading chooses by kind instead, so the columns agree as long as boot settings
        // slots, and no others, carry an activation.
        if (slot.activation)
            out << padded(word_text(slot.image.version), WORD) << word_text(*slot.activation);
        else
            out << word_text(slot.image.version);
        out << '\n';
    }
    const std::vector<std::uint8_t>& field = inspection.key_or_signature;
    // An erased field is shown by its length, as in "erased (64 bytes of 0xff)", instead of a long
    // run of ff.
    out << "  " << padded(field_name(inspection), NAME)
        << (all_erased(field) ? "erased (" + std::to_string(field.size()) + " bytes of 0xff)"
                              : hex_bytes(field))
        << '\n';
}

std::string count_line(std::size_t failed) {
    // Zero takes the plural: "0 checks failed".
    return std::to_string(failed) + (failed == 1 ? " check failed" : " checks failed");
}

std::string names_with(const Inspection& inspection, CheckResult result) {
    std::string names;
    for (const Check& c : inspection.checks) {
        // Names join in report order, as in "signature, device_record"; with no match the result
        // is empty.
        if (c.result == result) names += (names.empty() ? "" : ", ") + c.check;
    }
    return names;
}

Json record_json(const Inspection& inspection) {
    // Without a usable record the fields below are empty, and null says so plainly instead of
    // showing a CRC of 0.
    if (!inspection.has_record) return nullptr;
    Json record;
    record["crc"] = inspection.stored_crc;
    // A word that only boot settings records have is left out for the other kinds, not written as
    // null; the slots' activation is treated alike.
    if (inspection.master_boot_force_update)
        record["master_boot_force_update"] = *inspection.master_boot_force_update;
    Json slots = Json::array();
    for (const DecodedSlot& slot : inspection.slots) {
        Json s;
        s["name"] = slot.name;
        // The words go out as plain numbers, erased or not, so this flag spares a reader from
        // testing the size against the erased value.
        s["present"] = slot.present();
        s["start_address"] = slot.image.start_address;
        s["size"] = slot.image.size;
        s["crc"] = slot.image.crc;
        s["version"] = slot.image.version;
        if (slot.activation) s["activation"] = *slot.activation;
        slots.push_back(std::move(s));
    }
    record["slots"] = std::move(slots);
    // The bytes are written even when erased, and a flag beside them tells. The "signed" flag
    // means only that the field is not all erased; whether the signature verifies is told by the
    // checks.
    const bool erased = all_erased(inspection.key_or_signature);
    if (is_boot(inspection)) {
        record["public_key"] = hex_bytes(inspection.key_or_signature);
        record["public_key_erased"] = erased;
    } else {
        record["signature"] = hex_bytes(inspection.key_or_signature);
        record["signed"] = !erased;
    }
    return record;
}

Json device_record_json(const DeviceRecordComparison& comparison) {
    // Starting from an explicit array makes an empty list print as [], where a default Json would
    // print null.
    Json images = Json::array();
    std::transform(comparison.images.begin(), comparison.images.end(), std::back_inserter(images),
                   [](const DeviceRecordImage& image) {
                       // The library turns a braced list of pairs whose first parts are strings
                       // into an object, and ordered_json keeps the keys in the order written
                       // here.
                       return Json{{"slot", image.slot},
                                   {"bank", image.bank},
                                   {"result", result_text(image.result, true)},
                                   {"start_address", image.start_address},
                                   {"bank_start_address", image.bank_start_address},
                                   {"version", image.version},
                                   {"bank_version", image.bank_version}};
                   });
    return Json{{"file", comparison.file}, {"images", std::move(images)}};
}

// Entry names are bytes from anywhere: invalid UTF-8 becomes U+FFFD instead
// of ending the report.
void print_json(const Json& json, std::ostream& out) {
    // The false argument writes non-ASCII characters as UTF-8 instead of escapes; the two before
    // it indent by two blanks.
    out << json.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

}  // namespace

void print_inspection(const Inspection& inspection, std::ostream& out) {
    // File and entry names pass through the printable helpers in this report, whereas the JSON
    // report is given them unchanged.
    out << "File: " << printable_path(inspection.file) << '\n';
    out << "Kind: " << names_of(inspection.kind).shown << '\n';
    if (inspection.file_sha256) out << "SHA-256: " << digest_text(inspection.file_sha256) << '\n';
    if (inspection.kind == InspectedKind::OtaPackage) {
        out << "Entries: " << inspection.entries.size() << '\n';
        for (const std::string& name : inspection.entries)
            out << "  " << printable_text(name) << '\n';
        // As sha256sum prints them; an entry without a digest says why.
        out << "Entry SHA-256:\n";
        for (std::size_t i = 0; i < inspection.entries.size(); ++i) {
            // The digest list may be shorter than the entry list; an entry past its end counts as
            // having no digest. The placeholder is padded to 64, the hex length of a 32-byte
            // SHA-256, so the names stay in one column.
            const std::optional<Sha256> digest =
                i < inspection.entry_sha256.size() ? inspection.entry_sha256[i] : std::nullopt;
            out << "  " << (digest ? digest_text(digest) : padded("(none: not read whole and intact)", 64))
                << "  " << printable_text(inspection.entries[i]) << '\n';
        }
    }
    if (inspection.has_record)
        print_record(inspection, out);
    else
        out << "Record: none usable\n";
    out << "Checks:\n";
    // A first pass finds the longest check name, so that the details line up in the second.
    std::size_t width = 0;
    for (const Check& c : inspection.checks)
        width = std::max(width, c.check.size());
    for (const Check& c : inspection.checks) {
        // The longest result text, "warning" or "skipped", has 7 letters, so 9 leaves two blanks.
        out << "  " << padded(result_text(c.result), 9) << padded(c.check, width + 2) << c.detail << '\n';
        // The note is indented to start under the detail column. If the longest name is
        // "device_record" with 13 letters, that is 2 + 9 + 13 + 2 = 26 blanks.
        if (c.check == "signature") out << std::string(2 + 9 + width + 2, ' ') << SIGNATURE_COVERS << '\n';
    }
    // Warnings are not in this count, so a report with warnings alone ends in "0 checks failed".
    out << count_line(inspection.failed_count()) << '\n';
}

void print_inspection_json(const Inspection& inspection, std::ostream& out) {
    Json json;
    json["file"] = inspection.file;
    json["kind"] = names_of(inspection.kind).key;
    // This flag and the next number come from the same count, so they cannot disagree; a warning
    // leaves the flag true.
    json["ok"] = inspection.ok();
    json["failed"] = inspection.failed_count();
    json["sha256"] = digest_json(inspection.file_sha256);
    if (inspection.kind == InspectedKind::OtaPackage) {
        json["entries"] = inspection.entries;
        Json digests = Json::array();
        // Null fills in for a digest that is missing, so both arrays have the same length and
        // position i speaks of the same entry in each.
        for (std::size_t i = 0; i < inspection.entries.size(); ++i)
            digests.push_back(i < inspection.entry_sha256.size() ? digest_json(inspection.entry_sha256[i])
                                                                 : Json(nullptr));
        json["entry_sha256"] = std::move(digests);
    }
    json["record"] = record_json(inspection);
    Json checks = Json::array();
    std::transform(
        inspection.checks.begin(), inspection.checks.end(), std::back_inserter(checks), [](const Check& c) {
            return Json{{"check", c.check}, {"result", result_text(c.result, true)}, {"detail", c.detail}};
        });
    json["checks"] = std::move(checks);
    // Every OTA kind gets this note, even without a usable record, while the text report prints it
    // only beneath a check named "signature".
    if (!is_boot(inspection)) json["signature_covers"] = SIGNATURE_COVERS;
    // The key is there only when a device record was given. The text report has no such block and
    // shows the comparison through the detail of its check line.
    if (inspection.device_record) json["device_record"] = device_record_json(*inspection.device_record);
    print_json(json, out);
}

void print_inspection_error_json(const std::string& file, const std::string& message, std::ostream& out) {
    // This object has no "failed" or "checks" key, so a reader should look at "ok" or "error"
    // before reaching for them.
    Json json;
    json["file"] = file;
    json["ok"] = false;
    json["error"] = message;
    print_json(json, out);
}

// Writes the report first and only then throws for failed checks, or for warnings under strict, so
// the caller gets the full report in either case. A normal return means that no check failed and,
// under strict, that none warned.
void inspect_and_report(const InspectRequest& request, bool json, std::ostream& out, bool strict,
                        Warnings& warnings) {
    Inspection inspection;
    // UsageError is caught ahead of Error so that a misused option passes on without a JSON
    // object. Other errors print one when JSON is wanted. The bare throw passes on the same
    // exception with its own type.
    try {
        inspection = inspect(request);
    } catch (const UsageError&) {
        throw;
    } catch (const Error& e) {
        if (json) print_inspection_error_json(request.file, e.what(), out);
        throw;
    }
    if (json)
        print_inspection_json(inspection, out);
    else
        print_inspection(inspection, out);
    if (inspection.unproven_key) {
        // The flush sends out the buffered report before the warning, so the two keep this order
        // where they share a terminal.
        out.flush();
        warnings.warn(request.file + ": " + *inspection.unproven_key);
    }
    // Failures are tested before warnings, so a file with both ends in the plain Error, with a
    // message such as "FILE: 2 checks failed: signature, device_record".
    if (!inspection.ok())
        throw Error(request.file + ": " + count_line(inspection.failed_count()) + ": " +
                    names_with(inspection, CheckResult::Failed));
    // The count is taken once for both the test and the message. Without strict, warnings stay in
    // the report and the function returns normally.
    if (const std::size_t warned = inspection.count(CheckResult::Warning); strict && warned > 0) {
        out.flush();
        throw StrictStop(request.file + ": " + std::to_string(warned) +
                         (warned == 1 ? " check warned: " : " checks warned: ") +
                         names_with(inspection, CheckResult::Warning) + "; " + std::string(STRICT_MESSAGE));
    }
}

}  // namespace vorlax
