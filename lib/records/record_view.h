#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "records/bootsetting.h"
#include "records/image_descriptor.h"
#include "records/pack.h"

namespace vorlax {

// The records read back from their bytes, field for field as `Bootsettings`
// and `PACK` write them. Decoding never fails: every word is taken as it lies,
// so a record that was tampered with is shown as it is.

// The names of the slots in record order.
inline constexpr std::array<std::string_view, 3> BOOT_SLOT_NAMES = {"bank1", "bank2", "image_update"};
inline constexpr std::array<std::string_view, 3> OTA_SLOT_NAMES = {"app1", "app2", "image_update"};

struct BootSlotView {
    ImageDescriptor image;
    std::uint32_t activation = 0;
    std::array<std::uint32_t, 5> reserve{};
};

struct BootRecordView {
    std::uint32_t crc = 0;
    std::uint32_t master_boot_force_update = 0;
    std::array<BootSlotView, 3> slots;  // in BOOT_SLOT_NAMES order
    std::array<std::uint8_t, Bootsettings::PUBLIC_KEY_SIZE> public_key{};
};

struct OtaRecordView {
    std::uint32_t crc = 0;
    std::array<ImageDescriptor, 3> images;  // in OTA_SLOT_NAMES order
    std::array<std::uint8_t, PACK::SIGNATURE_SIZE> signature{};
};

BootRecordView decode_boot_record(std::span<const std::uint8_t, Bootsettings::RECORD_SIZE> record);
OtaRecordView decode_ota_record(std::span<const std::uint8_t, PACK::RECORD_SIZE> record);

// The bytes of an OTA settings record that its signature covers: the three
// descriptors between its CRC word and the signature. `pack sign` signs these,
// and inspect verifies them.
std::span<const std::uint8_t> ota_signed_message(std::span<const std::uint8_t, PACK::RECORD_SIZE> record);

// The CRC a record must hold in its first word: that of every byte after it.
std::uint32_t record_crc_of(std::span<const std::uint8_t> record);

// True when every byte is 0xFF, as an unset key or signature field is.
bool all_erased(std::span<const std::uint8_t> field);

}  // namespace vorlax
