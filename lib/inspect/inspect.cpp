/*
 * Turns a request into an Inspection: it tells the file's kind, refuses options that do not fit
 * it, loads the keys and runs the checks of that kind. The record checks, the package checks and
 * the device record comparison all add to the same Inspection, and the comparison comes last
 * because it needs the decoded slots. What cannot be read or does not apply ends the run with an
 * exception, while a failed check is only a line in the result.
 */
#include "inspect/inspect.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "base/error.h"
#include "inspect/device_record_check.h"
#include "inspect/package_checks.h"
#include "inspect/record_checks.h"
#include "keys/key_codec.h"
#include "keys/pkcs11_token.h"
#include "keys/pkcs11_uri.h"
#include "keys/signing.h"
#include "package/file_kind.h"
#include "package/zip_layout.h"
#include "records/bootsetting.h"
#include "records/device_record.h"
#include "records/pack.h"

namespace vorlax {

namespace {

// read_known_file refuses a file of any other kind than these.
InspectedKind inspected_kind(FileKind kind) {
    if (kind == FileKind::BootSettingsRecord) return InspectedKind::BootSettings;
    if (kind == FileKind::OtaRecord) return InspectedKind::OtaRecord;
    // Whatever is not one of the two records counts as a package, so a further kind accepted by
    // read_known_file would need its own line here.
    return InspectedKind::OtaPackage;
}

const char* kind_shown(InspectedKind kind) {
    switch (kind) {
        case InspectedKind::BootSettings:
            return " is a boot settings record";
        case InspectedKind::OtaRecord:
            return " is an OTA settings record";
        case InspectedKind::OtaPackage:
            return " is an OTA package";
    }
    return "";
}

// Refuses an option given for a kind of file it does not apply to.
void refuse_options(const InspectRequest& request, InspectedKind kind) {
    // This rule does not depend on the kind, so it comes first and its error wins over those of
    // the table.
    if (request.allow_downgrade && !given(request.device_record))
        throw UsageError("--allow_downgrade applies only with --device_record");
    struct Applies {
        const char* option;
        bool present;
        bool boot, record, package;  // the kinds it applies to
        const char* to;              // those kinds, as the message names them
    };
    // The three flags of a row stand in the order boot, record, package; swapping two still
    // compiles. For --bank1_bin with an OTA package, present is true and the package column is
    // false, so the loop throws. With several misplaced options the topmost row is the one
    // reported.
    const Applies options[] = {
        {"--bank1_bin", given(request.bank1_bin), true, false, false, "boot settings records only"},
        {"--bank2_bin", given(request.bank2_bin), true, false, false, "boot settings records only"},
        {"--image_update_bin", given(request.image_update_bin), true, false, true,
         "boot settings records and OTA packages only"},
        {"--app1_bin", given(request.app1_bin), false, false, true, "OTA packages only"},
        {"--app2_bin", given(request.app2_bin), false, false, true, "OTA packages only"},
        {"--require_signature", request.require_signature, false, true, true,
         "OTA settings records and OTA packages only"},
        {"--device_record", given(request.device_record), false, true, true,
         "OTA settings records and OTA packages only"},
    };
    for (const Applies& o : options) {
        const bool applies = kind == InspectedKind::BootSettings ? o.boot
                             : kind == InspectedKind::OtaRecord  ? o.record
                                                                 : o.package;
        if (o.present && !applies)
            throw UsageError(std::string(o.option) + " applies to " + o.to + "; " + request.file +
                             kind_shown(kind));
    }
}

InspectKeys load_keys(const OptionText& public_key) {
    InspectKeys keys;
    if (given(public_key)) {
        // A token key may come with a reason why it is unproven; a key read from a file leaves
        // given_unproven unset.
        if (names_token_key(*public_key)) {
            TokenPublicKey token = token_public_key(*public_key);
            keys.given = std::move(token.raw);
            keys.given_unproven = std::move(token.unproven);
        } else {
            keys.given = read_verifying_key(*public_key);
        }
        keys.given_from = shown_uri(*public_key);
    }
    // Loaded even when a key was given, so the checks have both at hand.
    keys.known_default = default_public_key();
    return keys;
}

}  // namespace

void Inspection::add(std::string check, CheckResult outcome, std::string detail) {
    checks.push_back({std::move(check), outcome, std::move(detail)});
}

std::size_t Inspection::failed_count() const {
    return count(CheckResult::Failed);
}

std::size_t Inspection::count(CheckResult outcome) const {
    // std::count_if returns a signed number that is never negative, hence the cast.
    return static_cast<std::size_t>(std::count_if(checks.begin(), checks.end(),
                                                  [outcome](const Check& c) { return c.result == outcome; }));
}

// The kind is told first, then the options and keys are checked, then the
// checks of that kind run in the order the report lists them.
Inspection inspect(const InspectRequest& request) {
    // The opened file is a temporary that lives until the inner call returns, so its descriptor
    // stays open for all the checks.
    return inspect(request, open_regular_file(request.file));
}

Inspection inspect(const InspectRequest& request, const OpenedFile& file) {
    Inspection result;
    result.file = request.file;
    const FileContent content = read_known_file(file, request.file);
    result.kind = inspected_kind(content.kind);
    refuse_options(request, result.kind);
    std::optional<BootRecordView> device;
    // Read before any check runs, so an unreadable device record throws here and no half-filled
    // result is returned.
    if (given(request.device_record)) device = read_device_record(*request.device_record);
    const InspectKeys keys = load_keys(request.public_key);
    RecordChecks records(keys, result, request.require_signature);
    const std::span<const std::uint8_t> record = content.record;
    if (result.kind != InspectedKind::OtaPackage) {
        // A record is read whole, and is all the file holds.
        Sha256Digest digest;
        digest.update(record);
        result.file_sha256 = digest.finish();
    }
    switch (result.kind) {
        case InspectedKind::BootSettings:
            // The fixed-size view is defined only when the record holds at least RECORD_SIZE
            // bytes, so this relies on read_known_file accepting no shorter record. The pointers
            // refer to the request, which outlives the call.
            records.boot_record(record.first<Bootsettings::RECORD_SIZE>(),
                                {&request.bank1_bin, &request.bank2_bin, &request.image_update_bin});
            break;
        case InspectedKind::OtaRecord:
            records.ota_record(record.first<PACK::RECORD_SIZE>());
            break;
        case InspectedKind::OtaPackage:
            // The package is read through the descriptor already open, not by opening the path
            // again, so the checks see the file whose kind was told above.
            check_package(FdRandomAccess(file.fd.get(), file.size, request.file), request.file,
                          {&request.app1_bin, &request.app2_bin, &request.image_update_bin}, records, result);
            break;
    }
    // The comparison reads has_record and slots, which the checks above fill. A boot settings
    // record never gets here with a device record, as refuse_options has already thrown.
    if (device) check_device_record(*device, *request.device_record, request.allow_downgrade, result);
    return result;
}

}  // namespace vorlax
