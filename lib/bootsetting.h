#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "option_text.h"
#include "record_writer.h"

namespace vorlax {

// The option texts of `bootsetting generate`, unread.
struct BootsettingTexts {
    OptionText public_key_file;
    std::string bank1_start_address, bank1_version, bank1_activation, bank1_bin;
    OptionText bank2_start_address, bank2_version, bank2_activation, bank2_bin;
    OptionText image_update_start_address, image_update_version, image_update_activation, image_update_bin;
};

// Builds the 192-byte boot settings record the boot loader reads: three image
// descriptors of ten words, the 64-byte raw public key, headed by a CRC.
class Bootsettings {
public:
    static constexpr std::size_t RECORD_SIZE = 192;
    static constexpr std::size_t PUBLIC_KEY_SIZE = 64;

    // Returns the serialized record with its CRC filled in.
    std::vector<std::uint8_t> generate(const BootsettingTexts& texts);
    std::string display(const std::string& bootsetting_file) const;

private:
    std::vector<std::uint8_t> get_byte_array() const;

    std::uint64_t crc = ERASED;
    std::uint64_t master_boot_force_update = ERASED;
    std::uint64_t bank1_start_address = ERASED, bank1_size = ERASED, bank1_crc = ERASED,
                  bank1_version = ERASED, bank1_activation = ERASED;
    std::uint64_t bank1_reserve1 = ERASED, bank1_reserve2 = ERASED, bank1_reserve3 = ERASED,
                  bank1_reserve4 = ERASED, bank1_reserve5 = ERASED;
    std::uint64_t bank2_start_address = ERASED, bank2_size = ERASED, bank2_crc = ERASED,
                  bank2_version = ERASED, bank2_activation = ERASED;
    std::uint64_t bank2_reserve1 = ERASED, bank2_reserve2 = ERASED, bank2_reserve3 = ERASED,
                  bank2_reserve4 = ERASED, bank2_reserve5 = ERASED;
    std::uint64_t image_update_start_address = ERASED, image_update_size = ERASED, image_update_crc = ERASED,
                  image_update_version = ERASED, image_update_activation = ERASED;
    std::uint64_t image_update_reserve1 = ERASED, image_update_reserve2 = ERASED,
                  image_update_reserve3 = ERASED, image_update_reserve4 = ERASED,
                  image_update_reserve5 = ERASED;
    std::vector<std::uint8_t> public_key = std::vector<std::uint8_t>(PUBLIC_KEY_SIZE, 0xFF);
};

}  // namespace vorlax
