// Any bytes as a record. The first input byte chooses: bit 0 the kind (a
// 116-byte OTA settings record, or with the bit a 192-byte boot settings
// record), bit 1 to store the right CRC (so the checks past it are reached),
// bit 2 to give the three image options. The rest, padded with 0xFF or cut,
// is the record. The decoded fields must be the record's own words, a wrong
// CRC must fail, and image options with an OTA record are a usage error.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crc/crc32_2.h"
#include "inspect_fuzz.h"

namespace {

constexpr std::size_t OTA_SIZE = 116;
constexpr std::size_t BOOT_SIZE = 192;

std::uint32_t word(const std::vector<std::uint8_t>& r, std::size_t at) {
    return static_cast<std::uint32_t>(r[at]) | static_cast<std::uint32_t>(r[at + 1]) << 8 |
           static_cast<std::uint32_t>(r[at + 2]) << 16 | static_cast<std::uint32_t>(r[at + 3]) << 24;
}

// Where each kind keeps its three slots, the key or signature, and how far apart the slots lie.
struct Layout {
    vorlax::InspectedKind kind;
    std::size_t first_slot, slot_stride, key_at;
};
constexpr Layout OTA_LAYOUT{vorlax::InspectedKind::OtaRecord, 4, 16, 52};
constexpr Layout BOOT_LAYOUT{vorlax::InspectedKind::BootSettings, 8, 40, 128};

void check_decoded(const vorlax::Inspection& in, const std::vector<std::uint8_t>& r, const Layout& l,
                   std::uint32_t computed_crc) {
    if (in.kind != l.kind || !in.has_record || in.stored_crc != word(r, 0) || in.slots.size() != 3)
        std::abort();
    const bool boot = l.kind == vorlax::InspectedKind::BootSettings;
    if (in.master_boot_force_update.has_value() != boot ||
        (boot && *in.master_boot_force_update != word(r, 4)))
        std::abort();
    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t at = l.first_slot + k * l.slot_stride;
        const vorlax::DecodedSlot& slot = in.slots[k];
        if (slot.image.start_address != word(r, at) || slot.image.size != word(r, at + 4) ||
            slot.image.crc != word(r, at + 8) || slot.image.version != word(r, at + 12))
            std::abort();
        if (slot.activation.has_value() != boot || (boot && *slot.activation != word(r, at + 16)))
            std::abort();
    }
    const auto key_at = r.begin() + static_cast<std::ptrdiff_t>(l.key_at);
    if (in.key_or_signature != std::vector<std::uint8_t>(key_at, r.end())) std::abort();
    if (computed_crc != in.stored_crc && in.ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vorlax::fuzz::InspectFiles files;
    static const std::array<std::string, 3> images = {
        files.add("bank1.bin", std::vector<std::uint8_t>{'a', 'b', 'c'}),  // size 3, CRC 0x9B73448C
        files.add("bank2.bin", std::vector<std::uint8_t>{}),               // size 0, CRC 0xFFFFFFFF
        files.add("image_update.bin", std::vector<std::uint8_t>(4096, 0x5a)),
    };
    if (size == 0) return 0;
    const bool boot = (data[0] & 1) != 0;
    const bool fix_crc = (data[0] & 2) != 0;
    const bool with_images = (data[0] & 4) != 0;
    const Layout& layout = boot ? BOOT_LAYOUT : OTA_LAYOUT;
    std::vector<std::uint8_t> record(data + 1, data + std::min(size, (boot ? BOOT_SIZE : OTA_SIZE) + 1));
    record.resize(boot ? BOOT_SIZE : OTA_SIZE, 0xFF);
    const std::uint32_t crc = vorlax::CRC32_2().from_array(record.data() + 4, record.size() - 4);
    if (fix_crc) {
        for (std::size_t i = 0; i < 4; ++i)
            record[i] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
    files.write_input(record);

    vorlax::InspectRequest request;
    request.file = files.input();
    if (with_images) {
        request.bank1_bin = images[0];
        request.bank2_bin = images[1];
        request.image_update_bin = images[2];
    }
    if (with_images && !boot) {
        try {
            (void)vorlax::inspect(request);
        } catch (const vorlax::UsageError&) {
            return 0;
        }
        std::abort();  // image options belong to boot settings records alone
    }
    // A record of the right size is always read: an Error here is a finding too.
    int inspected = 0;
    vorlax::fuzz::inspect_both_ways(files, request, [&](const vorlax::Inspection& in, bool) {
        check_decoded(in, record, layout, crc);
        ++inspected;
    });
    if (inspected != 2) std::abort();
    return 0;
}
