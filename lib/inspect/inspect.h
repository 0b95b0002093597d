#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/option_text.h"
#include "keys/sha256.h"
#include "os/file_io.h"
#include "package/zip_layout.h"
#include "records/image_descriptor.h"

namespace vorlax {

// What `inspect` reads and what it checks the file against.
struct InspectRequest {
    std::string file;
    // A 64-byte raw public key file, a PEM public key, a private key file, or
    // a boot settings record (its public_key field).
    OptionText public_key;
    // Images to hold against a boot settings record's slots by size and CRC;
    // image_update_bin also applies to a package.
    OptionText bank1_bin, bank2_bin, image_update_bin;
    // Build outputs to compare byte for byte with a package's image entries.
    OptionText app1_bin, app2_bin;
    // A record (or package) that is unsigned, or whose signature is left
    // unchecked for want of a public key, fails the signature check.
    bool require_signature = false;
    // The boot settings record a device holds: each image an OTA record (or
    // package) describes must start where the device's bank for it starts,
    // and its version must not be below the bank's unless allow_downgrade.
    OptionText device_record;
    bool allow_downgrade = false;
};

// A file is told by its content, never by its name.
enum class InspectedKind { BootSettings, OtaRecord, OtaPackage };

enum class CheckResult { Ok, Failed, Warning, Skipped };

// One line of the report: a stable name, its result, and what was expected
// and found (or why it was skipped).
struct Check {
    std::string check;
    CheckResult result = CheckResult::Ok;
    std::string detail;
};

// One image slot as the record holds it.
struct DecodedSlot {
    std::string name;  // "bank1", "app1", "image_update", ...
    ImageDescriptor image;
    std::optional<std::uint32_t> activation;  // boot settings records only
    bool present() const { return image.size != ERASED; }
};

// One image of an OTA record held against the device record's bank for it.
struct DeviceRecordImage {
    std::string slot;  // "app1", "app2" or "image_update"
    std::string bank;  // "bank1", "bank2" or "image_update"
    std::uint64_t start_address = 0, bank_start_address = 0;
    std::uint64_t version = 0, bank_version = 0;
    CheckResult result = CheckResult::Ok;
};

// What the device_record check compared, for the JSON report.
struct DeviceRecordComparison {
    std::string file;
    std::vector<DeviceRecordImage> images;
};

// What was read and what the checks found.
struct Inspection {
    InspectedKind kind = InspectedKind::BootSettings;
    std::string file;
    // False only for a package without a usable dfu_setting.dat: then the
    // record's fields below are empty.
    bool has_record = false;
    std::uint32_t stored_crc = 0;
    std::optional<std::uint32_t> master_boot_force_update;  // boot settings records only
    std::vector<DecodedSlot> slots;
    // The boot settings record's public key field, or the OTA record's signature field.
    std::vector<std::uint8_t> key_or_signature;
    // A package's entry names in archive order (raw bytes as stored).
    std::vector<std::string> entries;
    // The SHA-256 of each entry's content, where it was read whole and intact.
    std::vector<std::optional<Sha256>> entry_sha256;
    // The SHA-256 of the whole file as it was read.
    std::optional<Sha256> file_sha256;
    // The record's bytes as the checks read them.
    std::vector<std::uint8_t> record;
    // A package's one reading, when it has one: where each entry lies.
    std::optional<ZipLayout> layout;
    std::vector<Check> checks;
    // Set when the signature verifies with a key that is not to be trusted
    // (see InspectKeys::given_unproven): why, for the caller's warning line.
    std::optional<std::string> unproven_key;
    // Set when a device record was given.
    std::optional<DeviceRecordComparison> device_record;

    // Appends one line to the checks.
    void add(std::string check, CheckResult outcome, std::string detail);
    std::size_t failed_count() const;
    std::size_t count(CheckResult outcome) const;
    bool ok() const { return failed_count() == 0; }
};

// Reads and checks FILE. Throws Error when FILE cannot be read or is of no
// kind it knows (or a key, image or device record file it names cannot be
// read), UsageError when an image option, --require_signature or
// --device_record does not apply to the file's kind, or --allow_downgrade
// comes without --device_record. Never prints.
Inspection inspect(const InspectRequest& request);
// The same for FILE already open, which is all that is read: a caller that
// goes on to use the file reads what was checked.
Inspection inspect(const InspectRequest& request, const OpenedFile& file);

}  // namespace vorlax
