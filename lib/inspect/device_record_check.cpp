/*
 * Holds the images of a decoded OTA record against the banks at the same index of a device's boot
 * record, and adds one check line and the compared numbers to the inspection. One function pairs
 * slots with banks, another judges and words a single pair, and the worst single result becomes
 * the outcome of the check. The inspection's has_record and slots must be filled before the call.
 */
#include "inspect/device_record_check.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/hex_text.h"

namespace vorlax {

namespace {

// check_device_record uses one index for an OTA slot and its bank, so both name lists must be
// equally long.
static_assert(BOOT_SLOT_NAMES.size() == OTA_SLOT_NAMES.size());

// Failed outranks a warning, a warning outranks ok.
int severity(CheckResult result) {
    return result == CheckResult::Failed ? 2 : result == CheckResult::Warning ? 1 : 0;
}

void raise_to(CheckResult& held, CheckResult found) {
    // Equal severity keeps the held result, so Ok and Skipped, both 0, never replace each other.
    if (severity(found) > severity(held)) held = found;
}

// One image against its bank, in the words of the report line.
std::string compared(DeviceRecordImage& image, bool allow_downgrade) {
    const std::string& bank = image.bank;
    std::string where;
    // Tested before the plain comparison: an image whose own address is erased too would otherwise
    // count as a match.
    if (image.bank_start_address == ERASED) {
        image.result = CheckResult::Failed;
        where =
            "starts at " + hex_word(image.start_address) + ", but " + bank + " has no start address (erased)";
    } else if (image.start_address != image.bank_start_address) {
        image.result = CheckResult::Failed;
        where = "starts at " + hex_word(image.start_address) + ", but " + bank + " at " +
                hex_word(image.bank_start_address);
    } else {
        where = "starts at " + hex_word(image.start_address) + " as " + bank + " does";
    }
    const std::string version = "version " + hex_word(image.version);
    const std::string bank_version = bank + "'s " + hex_word(image.bank_version);
    std::string which;
    // Compared as a number, the erased word 0xFFFFFFFF would make every smaller version a
    // rollback. The result stays as the address test left it.
    if (image.bank_version == ERASED) {
        which = version + ", " + bank + " holds no version to compare with (erased)";
    } else if (image.version > image.bank_version) {
        which = version + " above " + bank_version;
    } else if (image.version == image.bank_version) {
        // Assigning Warning directly would hide a Failed already set by the address test.
        raise_to(image.result, CheckResult::Warning);
        which = version + " equals " + bank_version + ": the same version again";
    } else if (allow_downgrade) {
        which = version + " below " + bank_version + ": a downgrade, allowed by --allow_downgrade";
    } else {
        image.result = CheckResult::Failed;
        which = version + " below " + bank_version + ": a rollback (--allow_downgrade allows it)";
    }
    return image.slot + " " + where + ", " + which;
}

}  // namespace

void check_device_record(const BootRecordView& device, const std::string& path, bool allow_downgrade,
                         Inspection& result) {
    DeviceRecordComparison comparison{path, {}};
    if (!result.has_record) {
        result.add("device_record", CheckResult::Skipped, "no usable record to hold against " + path);
        result.device_record = std::move(comparison);
        return;
    }
    CheckResult outcome = CheckResult::Ok;
    std::string detail;
    for (std::size_t i = 0; i < result.slots.size() && i < device.slots.size(); ++i) {
        const DecodedSlot& slot = result.slots[i];
        // The index still moves past an absent slot, so later slots keep their own bank.
        if (!slot.present()) continue;
        const ImageDescriptor& bank = device.slots[i].image;
        DeviceRecordImage image{slot.name,
                                std::string(BOOT_SLOT_NAMES[i]),
                                slot.image.start_address,
                                bank.start_address,
                                slot.image.version,
                                bank.version,
                                CheckResult::Ok};
        // compared sets image.result, so it must run before the result is folded into the outcome
        // and the image is moved away.
        detail += (detail.empty() ? "" : "; ") + compared(image, allow_downgrade);
        raise_to(outcome, image.result);
        comparison.images.push_back(std::move(image));
    }
    if (comparison.images.empty())
        result.add("device_record", CheckResult::Skipped,
                   "the record describes no image to hold against " + path);
    else
        result.add("device_record", outcome, "against " + path + ": " + detail);
    result.device_record = std::move(comparison);
}

}  // namespace vorlax
