/*
 * Checks a boot settings record or an OTA record and adds the outcomes to the Inspection. A record
 * is first decoded into the result, with its bytes, stored CRC, slots and key or signature, and
 * the checks then work from that, from the record and from the keys in keys_. boot_record and
 * ota_record do the whole of it in one call. check_package calls the OTA steps one by one instead,
 * to put its own checks between the CRC and the signature; take_ota_record must come first there
 * too.
 */
#include "inspect/record_checks.h"

#include <algorithm>
#include <utility>

#include "base/hex_text.h"
#include "keys/key_codec.h"
#include "keys/signing.h"
#include "records/image_facts.h"
#include "records/record_view.h"

namespace vorlax {

namespace {

// The first bytes of a key, enough to tell two apart in a line.
std::string key_prefix(std::span<const std::uint8_t> key) {
    // The bound keeps first() within a key shorter than 8 bytes, where asking for more would be
    // undefined.
    return hex_bytes(key.first(std::min<std::size_t>(key.size(), 8))) + "...";
}

}  // namespace

std::string content_text(std::uint64_t size, std::uint64_t crc) {
    return std::to_string(size) + " bytes with CRC " + hex_word(crc);
}

void RecordChecks::check_record_crc(std::span<const std::uint8_t> record, std::uint32_t stored) {
    const std::uint32_t computed = record_crc_of(record);
    // The first four bytes are outside the CRC; for a record of 116 bytes the text reads "bytes 4
    // to 115".
    const std::string bytes = "bytes 4 to " + std::to_string(record.size() - 1);
    if (computed == stored)
        add("record_crc", CheckResult::Ok, hex_word(stored) + ", the CRC of " + bytes);
    else
        add("record_crc", CheckResult::Failed,
            "stored " + hex_word(stored) + ", but " + bytes + " give " + hex_word(computed));
}

void RecordChecks::boot_record(std::span<const std::uint8_t, Bootsettings::RECORD_SIZE> record,
                               const std::array<const OptionText*, 3>& images) {
    // The result is filled before anything is checked, so a record with a wrong CRC is still shown
    // decoded and its other checks still run.
    const BootRecordView view = decode_boot_record(record);
    result_.has_record = true;
    result_.record.assign(record.begin(), record.end());
    result_.stored_crc = view.crc;
    result_.master_boot_force_update = view.master_boot_force_update;
    // Slots, names and `images` are paired by index, so the three must keep the same order. Slots
    // are appended, so the result must hold none before.
    for (std::size_t i = 0; i < view.slots.size(); ++i)
        result_.slots.push_back(
            {std::string(BOOT_SLOT_NAMES[i]), view.slots[i].image, view.slots[i].activation});
    result_.key_or_signature.assign(view.public_key.begin(), view.public_key.end());

    check_record_crc(record, view.crc);
    for (const DecodedSlot& slot : result_.slots)
        check_activation(slot);
    check_public_key(view.public_key);
    for (std::size_t i = 0; i < result_.slots.size(); ++i)
        check_boot_image(result_.slots[i], *images[i]);
}

void RecordChecks::check_activation(const DecodedSlot& slot) {
    // A slot without an activation word is treated as an erased one. A word of 2 is a warning and
    // not a failure.
    const std::uint32_t word = slot.activation.value_or(ERASED);
    const std::string check = slot.name + "_activation";
    if (word == 1)
        add(check, CheckResult::Ok, "1: activated");
    else if (word == ERASED)
        add(check, CheckResult::Ok, "erased: not activated");
    else
        add(check, CheckResult::Warning,
            hex_word(word) + ": the boot loader expects 1 (activated) or 0xffffffff (not activated)");
}

void RecordChecks::check_public_key(std::span<const std::uint8_t> field) {
    // Asked before the curve test: an erased field is no point on the curve either and would be
    // told as a bad key, when it is a state of its own that merits a warning.
    const bool erased = all_erased(field);
    if (erased)
        add("public_key_field", CheckResult::Warning, "erased: the device will not check signatures");
    else if (public_key_from_raw(field))
        add("public_key_field", CheckResult::Ok, "a P-256 public key");
    else
        add("public_key_field", CheckResult::Failed,
            "not a point on P-256: the device can verify no signature with it");

    // The same field yields three separate results: whether it is a key, whether it is the known
    // default and whether it is the one given. An empty known_default means there is none to
    // compare with, and the check is skipped.
    const bool is_default = !keys_.known_default.empty() && std::ranges::equal(field, keys_.known_default);
    if (keys_.known_default.empty())
        add("default_public_key", CheckResult::Skipped, "this build knows no default key");
    else if (erased)
        add("default_public_key", CheckResult::Skipped, "the public key field is erased");
    else if (is_default)
        add("default_public_key", CheckResult::Warning,
            "the known default key's public key: anyone can sign images this device accepts");
    else
        add("default_public_key", CheckResult::Ok, "not the known default key's");

    // With a key given, an erased field fails here, although public_key_field just warns of it:
    // the expected key is not there.
    if (keys_.given.empty())
        add("public_key_match", CheckResult::Skipped, "no --public_key given");
    else if (std::ranges::equal(field, keys_.given))
        add("public_key_match", CheckResult::Ok, "equals the public key of " + keys_.given_from);
    else
        add("public_key_match", CheckResult::Failed,
            "expected the public key of " + keys_.given_from + " (" + key_prefix(keys_.given) + "), found " +
                (erased ? std::string("an erased field") : key_prefix(field)));
}

void RecordChecks::check_boot_image(const DecodedSlot& slot, const OptionText& image) {
    const std::string check = slot.name + "_image";
    const std::string option = "--" + slot.name + "_bin";
    // Asked before the file is opened, since an option left out has no path to dereference.
    if (!given(image)) {
        add(check, CheckResult::Skipped, "no " + option + " given");
        return;
    }
    const ImageFile file(*image);
    const ImageFacts facts = file.measure();
    const std::string found = *image + " has " + content_text(facts.size, facts.crc);
    const std::optional<std::uint32_t> linked = file.load_address();
    // The load address is compared first, and for a present slot, since an erased one has no start
    // address to hold it against. A file with the right size and CRC but linked for another
    // address therefore fails. Size and CRC must both agree for Ok.
    if (slot.present() && linked && *linked != slot.image.start_address)
        add(check, CheckResult::Failed,
            *image + " is linked for " + hex_word(*linked) + ", not " + hex_word(slot.image.start_address) +
                ", where the record starts " + slot.name);
    else if (!slot.present())
        add(check, CheckResult::Failed, "the record holds no image here (its size is erased); " + found);
    else if (facts.size == slot.image.size && facts.crc == slot.image.crc)
        add(check, CheckResult::Ok, found + ", as the record holds");
    else
        add(check, CheckResult::Failed,
            "the record holds " + content_text(slot.image.size, slot.image.crc) + "; " + found);
}

void RecordChecks::ota_record(std::span<const std::uint8_t, PACK::RECORD_SIZE> record) {
    // Must come first: the next line passes on the stored CRC that this one sets.
    take_ota_record(record);
    check_record_crc(record, result_.stored_crc);
    check_signature(record);
}

void RecordChecks::take_ota_record(std::span<const std::uint8_t, PACK::RECORD_SIZE> record) {
    const OtaRecordView view = decode_ota_record(record);
    result_.has_record = true;
    result_.record.assign(record.begin(), record.end());
    result_.stored_crc = view.crc;
    // An OTA record carries no activation words, so the slots get none. As with a boot record they
    // are appended, and a second call on one result would double them.
    for (std::size_t i = 0; i < view.images.size(); ++i)
        result_.slots.push_back({std::string(OTA_SLOT_NAMES[i]), view.images[i], std::nullopt});
    result_.key_or_signature.assign(view.signature.begin(), view.signature.end());
}

void RecordChecks::check_signature(std::span<const std::uint8_t, PACK::RECORD_SIZE> record) {
    const std::span<const std::uint8_t> signature =
        record.subspan<PACK::SIGNATURE_OFFSET, PACK::SIGNATURE_SIZE>();
    // An erased field means unsigned and is settled here for both checks; verified as a signature
    // it would be told as a bad one. It fails when a signature is required, is skipped when no key
    // was given, and is a warning when a key was given but has nothing to verify.
    if (all_erased(signature)) {
        if (require_signature_)
            add("signature", CheckResult::Failed,
                "unsigned: the signature field is erased, and --require_signature asks for a signed record");
        else if (keys_.given.empty())
            add("signature", CheckResult::Skipped, "unsigned: the signature field is erased");
        else
            add("signature", CheckResult::Warning,
                "unsigned: the signature field is erased, so there is nothing to verify with " +
                    keys_.given_from);
        add("default_key_signature", CheckResult::Skipped, "unsigned");
        return;
    }
    const std::span<const std::uint8_t> message = ota_signed_message(record);
    // The order of the branches matters: the first two settle the case of no key, the third runs
    // the verification, and those after it hold for a signature that did verify.
    if (keys_.given.empty() && require_signature_)
        add("signature", CheckResult::Failed,
            "signed, but left unverified: --require_signature asks for a verified signature, and no "
            "--public_key was given");
    else if (keys_.given.empty())
        add("signature", CheckResult::Skipped, "signed; give --public_key to verify the signature");
    else if (!verify_signature(keys_.given, message, signature))
        add("signature", CheckResult::Failed,
            "does not verify over bytes 4 to 51 with the public key of " + keys_.given_from);
    else if (keys_.given_unproven.empty())
        add("signature", CheckResult::Ok, "verifies with the public key of " + keys_.given_from);
    else {
        // A key anyone could have planted proves nothing about who signed.
        result_.unproven_key = keys_.given_unproven;
        const std::string verifies =
            "verifies with the public key of " + keys_.given_from + ", but " + keys_.given_unproven;
        // With --require_signature a verified signature counts when its key is proven; otherwise
        // the same finding is a warning.
        if (require_signature_)
            add("signature", CheckResult::Failed, verifies + "; --require_signature asks for a proven key");
        else
            add("signature", CheckResult::Warning, verifies);
    }

    // Runs whatever the given key showed, and without one too, so a signature made with the known
    // default key is told even when no --public_key was given.
    if (keys_.known_default.empty())
        add("default_key_signature", CheckResult::Skipped, "this build knows no default key");
    else if (verify_signature(keys_.known_default, message, signature))
        add("default_key_signature", CheckResult::Warning,
            "made with the known default key: anyone can sign images this device accepts");
    else
        add("default_key_signature", CheckResult::Ok, "not made with the known default key");
}

void RecordChecks::no_signature_to_check() {
    // Adds the same two checks as check_signature, so the report has them without a record as
    // well. A required signature fails here and is not skipped, since an unreadable record must
    // not pass for a signed one.
    if (require_signature_)
        add("signature", CheckResult::Failed,
            "no usable record, so no signature: --require_signature asks for a signed record");
    else
        add("signature", CheckResult::Skipped, "no usable record");
    add("default_key_signature", CheckResult::Skipped, "no usable record");
}

}  // namespace vorlax
