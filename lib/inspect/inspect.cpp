#include "inspect/inspect.h"

#include <algorithm>
#include <span>
#include <utility>

#include "base/error.h"
#include "inspect/package_checks.h"
#include "inspect/record_checks.h"
#include "keys/key_codec.h"
#include "keys/pkcs11_token.h"
#include "keys/pkcs11_uri.h"
#include "keys/signing.h"
#include "package/file_kind.h"
#include "package/zip_layout.h"
#include "records/bootsetting.h"
#include "records/pack.h"

namespace vorlax {

namespace {

// read_known_file refuses a file of any other kind than these.
InspectedKind inspected_kind(FileKind kind) {
    if (kind == FileKind::BootSettingsRecord) return InspectedKind::BootSettings;
    if (kind == FileKind::OtaRecord) return InspectedKind::OtaRecord;
    return InspectedKind::OtaPackage;
}

void refuse_image_options(const InspectRequest& request, InspectedKind kind) {
    if (kind == InspectedKind::BootSettings) return;
    const std::pair<const char*, const OptionText*> options[] = {
        {"--bank1_bin", &request.bank1_bin},
        {"--bank2_bin", &request.bank2_bin},
        {"--image_update_bin", &request.image_update_bin},
    };
    for (const auto& [option, text] : options) {
        if (given(*text)) {
            throw UsageError(
                std::string(option) + " applies to boot settings records only; " + request.file +
                (kind == InspectedKind::OtaPackage ? " is an OTA package" : " is an OTA settings record"));
        }
    }
}

InspectKeys load_keys(const OptionText& public_key) {
    InspectKeys keys;
    if (given(public_key)) {
        keys.given =
            names_token_key(*public_key) ? token_public_key(*public_key) : read_public_key(*public_key);
        keys.given_from = shown_uri(*public_key);
    }
    keys.known_default = default_public_key();
    return keys;
}

}  // namespace

void Inspection::add(std::string check, CheckResult outcome, std::string detail) {
    checks.push_back({std::move(check), outcome, std::move(detail)});
}

std::size_t Inspection::failed_count() const {
    return static_cast<std::size_t>(std::count_if(
        checks.begin(), checks.end(), [](const Check& c) { return c.result == CheckResult::Failed; }));
}

// The kind is told first, then the options and keys are checked, then the
// checks of that kind run in the order the report lists them.
Inspection inspect(const InspectRequest& request) {
    return inspect(request, open_regular_file(request.file));
}

Inspection inspect(const InspectRequest& request, const OpenedFile& file) {
    Inspection result;
    result.file = request.file;
    const FileContent content = read_known_file(file, request.file);
    result.kind = inspected_kind(content.kind);
    refuse_image_options(request, result.kind);
    const InspectKeys keys = load_keys(request.public_key);
    RecordChecks records(keys, result);
    const std::span<const std::uint8_t> record = content.record;
    switch (result.kind) {
        case InspectedKind::BootSettings:
            records.boot_record(record.first<Bootsettings::RECORD_SIZE>(),
                                {&request.bank1_bin, &request.bank2_bin, &request.image_update_bin});
            break;
        case InspectedKind::OtaRecord:
            records.ota_record(record.first<PACK::RECORD_SIZE>());
            break;
        case InspectedKind::OtaPackage:
            check_package(FdRandomAccess(file.fd.get(), file.size, request.file), request.file, records,
                          result);
            break;
    }
    return result;
}

}  // namespace vorlax
