#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/option_text.h"
#include "base/warnings.h"
#include "records/image_descriptor.h"
#include "records/record_writer.h"

namespace vorlax {

// The option texts of one slot of `bootsetting generate`, unread.
struct BootSlotTexts {
    ImageTexts image;
    OptionText activation;
};

// The option texts of `bootsetting generate`, unread.
struct BootsettingTexts {
    OptionText public_key_file;
    BootSlotTexts bank1, bank2, image_update;
};

// Builds the 192-byte boot settings record the boot loader reads: three image
// descriptors of ten words, the 64-byte raw public key, headed by a CRC.
class Bootsettings {
public:
    static constexpr std::size_t RECORD_SIZE = 192;
    static constexpr std::size_t PUBLIC_KEY_SIZE = 64;
    // Bank 1, bank 2 and the image update slot follow the CRC and the force
    // update word, ten words each; the public key ends the record.
    static constexpr std::size_t FIRST_SLOT_OFFSET = 8, SLOT_SIZE = 40, PUBLIC_KEY_OFFSET = 128;

    // Returns the serialized record with its CRC filled in. Texts that are
    // valid but almost certainly mean something else are warned of: a hex
    // value without its prefix, an empty image, an activation that says yes
    // in another way than "yes", a start address of 0xFFFFFFFF given with an
    // image, a public key path where nothing is, a key file that holds no
    // P-256 point (all 0xFF, all zero, or any other such 64 bytes), and the
    // known default key's public key.
    std::vector<std::uint8_t> generate(const BootsettingTexts& texts, Warnings& warnings = Warnings::none());
    std::string display(const std::string& bootsetting_file) const;

private:
    // A slot of the record: the image, the word the boot loader reads as
    // "activated", and reserved words the loader leaves to later versions.
    struct Slot {
        ImageDescriptor image;
        std::uint64_t activation = ERASED;
        std::array<std::uint64_t, 5> reserve = {ERASED, ERASED, ERASED, ERASED, ERASED};

        void write(RecordWriter& w, std::string_view name) const;
    };

    std::vector<std::uint8_t> get_byte_array() const;

    std::uint64_t crc = ERASED;
    std::uint64_t master_boot_force_update = ERASED;
    Slot bank1, bank2, image_update;
    std::vector<std::uint8_t> public_key = std::vector<std::uint8_t>(PUBLIC_KEY_SIZE, 0xFF);
};

// Builds the record and writes it to `bin_file`, then shows its banner and the
// dump of the file as written on `out`. Nothing on disk is touched until the
// whole record has been built.
void write_bootsetting_file(const std::string& bin_file, const BootsettingTexts& texts, std::ostream& out,
                            Warnings& warnings);

}  // namespace vorlax
