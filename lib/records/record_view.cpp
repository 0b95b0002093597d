/*
 * Turns the fixed-size boot and OTA records back into plain structs, reading little-endian words
 * at offsets taken from the writers' own constants. Both decoders share one helper for the four
 * words that open a slot. They judge nothing: the stored CRC is handed back as read, for a caller
 * to compare with the one recomputed here over the bytes after the first word.
 */
#include "records/record_view.h"

#include <algorithm>

#include "crc/crc32_2.h"
#include "records/record_writer.h"

namespace vorlax {

namespace {

constexpr std::size_t WORD = 4;

static_assert(Bootsettings::FIRST_SLOT_OFFSET + BOOT_SLOT_NAMES.size() * Bootsettings::SLOT_SIZE ==
              Bootsettings::PUBLIC_KEY_OFFSET);
static_assert(Bootsettings::PUBLIC_KEY_OFFSET + Bootsettings::PUBLIC_KEY_SIZE == Bootsettings::RECORD_SIZE);
// 4 + 3 * 16 = 52 and 52 + 64 = 116, so the fields meet without a gap and fill the record; a
// layout change that breaks this stops the build.
static_assert(PACK::DESCRIPTORS_OFFSET + OTA_SLOT_NAMES.size() * PACK::DESCRIPTOR_SIZE ==
              PACK::SIGNATURE_OFFSET);
static_assert(PACK::SIGNATURE_OFFSET + PACK::SIGNATURE_SIZE == PACK::RECORD_SIZE);

// The four words every record starts a slot with, in the order ImageDescriptor::write puts them.
ImageDescriptor decode_descriptor(const std::uint8_t* at) {
    ImageDescriptor d;
    d.start_address = get_le32(at);
    d.size = get_le32(at + WORD);
    d.crc = get_le32(at + 2 * WORD);
    d.version = get_le32(at + 3 * WORD);
    return d;
}

}  // namespace

BootRecordView decode_boot_record(std::span<const std::uint8_t, Bootsettings::RECORD_SIZE> record) {
    BootRecordView view;
    view.crc = get_le32(record.data());
    view.master_boot_force_update = get_le32(record.data() + WORD);
    for (std::size_t i = 0; i < view.slots.size(); ++i) {
        const std::uint8_t* slot =
            record.data() + Bootsettings::FIRST_SLOT_OFFSET + i * Bootsettings::SLOT_SIZE;
        BootSlotView& s = view.slots[i];
        s.image = decode_descriptor(slot);
        s.activation = get_le32(slot + 4 * WORD);
        // Words 5 to 9 of the slot, bytes 20 to 39, behind the descriptor and the activation word
        // at byte 16.
        for (std::size_t r = 0; r < s.reserve.size(); ++r)
            s.reserve[r] = get_le32(slot + (5 + r) * WORD);
    }
    const auto key = record.subspan<Bootsettings::PUBLIC_KEY_OFFSET, Bootsettings::PUBLIC_KEY_SIZE>();
    std::copy(key.begin(), key.end(), view.public_key.begin());
    return view;
}

OtaRecordView decode_ota_record(std::span<const std::uint8_t, PACK::RECORD_SIZE> record) {
    OtaRecordView view;
    view.crc = get_le32(record.data());
    for (std::size_t i = 0; i < view.images.size(); ++i)
        view.images[i] =
            decode_descriptor(record.data() + PACK::DESCRIPTORS_OFFSET + i * PACK::DESCRIPTOR_SIZE);
    const auto signature = record.subspan<PACK::SIGNATURE_OFFSET, PACK::SIGNATURE_SIZE>();
    std::copy(signature.begin(), signature.end(), view.signature.begin());
    return view;
}

std::span<const std::uint8_t> ota_signed_message(std::span<const std::uint8_t, PACK::RECORD_SIZE> record) {
    // Bytes 4 to 51, as a view into `record`, whose storage must outlive it.
    return record.subspan(PACK::DESCRIPTORS_OFFSET, PACK::SIGNATURE_OFFSET - PACK::DESCRIPTORS_OFFSET);
}

std::uint32_t record_crc_of(std::span<const std::uint8_t> record) {
    // `record` must hold at least the 4 bytes skipped here.
    return CRC32_2().from_array(record.subspan(WORD));
}

bool all_erased(std::span<const std::uint8_t> field) {
    // An empty field also counts as erased.
    return std::all_of(field.begin(), field.end(), [](std::uint8_t b) { return b == 0xFF; });
}

}  // namespace vorlax
