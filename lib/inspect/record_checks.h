#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/option_text.h"
#include "inspect/inspect.h"
#include "records/bootsetting.h"
#include "records/pack.h"

namespace vorlax {

// The keys the checks hold records against.
struct InspectKeys {
    std::vector<std::uint8_t> given;  // from --public_key; empty when none was given
    std::string given_from;
    // Why the given key is not to be trusted (a token's public key object
    // left unproven); empty when nothing is known against it.
    std::string given_unproven;
    std::vector<std::uint8_t> known_default;  // empty when the build knows no default key
};

// How a check names an image's content: "N bytes with CRC 0x...".
std::string content_text(std::uint64_t size, std::uint64_t crc);

// The checks of a record: each decodes the record into the result or adds
// its lines to the result's checks, in the order the report lists them. A
// package's checks run these on the record it holds.
class RecordChecks {
public:
    // With `require_signature` a signature that is missing or left unchecked
    // fails the signature check.
    RecordChecks(const InspectKeys& keys, Inspection& result, bool require_signature = false)
        : keys_(keys), result_(result), require_signature_(require_signature) {}

    // A boot settings record, decoded and checked whole; `images` are the
    // images given for its slots, in slot order.
    void boot_record(std::span<const std::uint8_t, Bootsettings::RECORD_SIZE> record,
                     const std::array<const OptionText*, 3>& images);
    // An OTA settings record on its own, decoded and checked whole.
    void ota_record(std::span<const std::uint8_t, PACK::RECORD_SIZE> record);

    void take_ota_record(std::span<const std::uint8_t, PACK::RECORD_SIZE> record);
    void check_record_crc(std::span<const std::uint8_t> record, std::uint32_t stored);
    void check_signature(std::span<const std::uint8_t, PACK::RECORD_SIZE> record);
    // The signature check of a package that holds no usable record.
    void no_signature_to_check();

private:
    void add(std::string check, CheckResult outcome, std::string detail) {
        result_.add(std::move(check), outcome, std::move(detail));
    }
    void check_activation(const DecodedSlot& slot);
    void check_public_key(std::span<const std::uint8_t> field);
    void check_boot_image(const DecodedSlot& slot, const OptionText& image);

    const InspectKeys& keys_;
    Inspection& result_;
    bool require_signature_;
};

}  // namespace vorlax
