#include "bootsetting.h"

#include "crc32_2.h"
#include "error.h"
#include "file_io.h"
#include "hex_value.h"
#include "image_facts.h"

namespace vorlax {

namespace {

// Only the exact lower-case text "yes" activates; an activation word is never 0.
std::uint64_t activation(std::string_view text) {
    return text == "yes" ? 1 : ERASED;
}

}  // namespace

std::vector<std::uint8_t> Bootsettings::generate(const BootsettingTexts& t) {
    // Bank 1 is always taken: an empty text reaches the reader or the file system.
    bank1_start_address = read_hex_value(t.bank1_start_address);
    bank1_version = read_hex_value(t.bank1_version);
    bank1_activation = activation(t.bank1_activation);
    {
        const ImageFacts f = measure(t.bank1_bin);
        bank1_size = f.size;
        bank1_crc = f.crc;
    }

    // Bank 2 and the image update slot: each value stands alone.
    if (given(t.bank2_start_address)) bank2_start_address = read_hex_value(*t.bank2_start_address);
    if (given(t.bank2_version)) bank2_version = read_hex_value(*t.bank2_version);
    bank2_activation = activation(t.bank2_activation.value_or(""));
    if (given(t.bank2_bin)) {
        const ImageFacts f = measure(*t.bank2_bin);
        bank2_size = f.size;
        bank2_crc = f.crc;
    }

    if (given(t.image_update_start_address))
        image_update_start_address = read_hex_value(*t.image_update_start_address);
    if (given(t.image_update_version)) image_update_version = read_hex_value(*t.image_update_version);
    image_update_activation = activation(t.image_update_activation.value_or(""));
    if (given(t.image_update_bin)) {
        const ImageFacts f = measure(*t.image_update_bin);
        image_update_size = f.size;
        image_update_crc = f.crc;
    }

    // A path that names nothing is passed over; a folder fails when it is read.
    // The size is checked before reading, so a huge file is refused at once.
    if (given(t.public_key_file) && !names_nothing(*t.public_key_file)) {
        const std::string& path = *t.public_key_file;
        const auto refuse = [&path](std::uint64_t size) {
            return Error("Public key file " + path + " is " + std::to_string(size) +
                         " bytes long; a raw P-256 public key file is 64 bytes");
        };
        if (const std::uint64_t size = open_regular_file(path).size; size != PUBLIC_KEY_SIZE)
            throw refuse(size);
        std::vector<std::uint8_t> key = read_file(path);
        if (key.size() != PUBLIC_KEY_SIZE) throw refuse(key.size());
        public_key = std::move(key);
    }

    std::vector<std::uint8_t> record = get_byte_array();
    crc = CRC32_2().from_array(record.data() + 4, record.size() - 4);
    return get_byte_array();
}

std::vector<std::uint8_t> Bootsettings::get_byte_array() const {
    RecordWriter w;
    w.word(crc, "crc");
    w.word(master_boot_force_update, "master_boot_force_update");
    w.word(bank1_start_address, "bank1_start_address");
    w.word(bank1_size, "bank1_size");
    w.word(bank1_crc, "bank1_crc");
    w.word(bank1_version, "bank1_version");
    w.word(bank1_activation, "bank1_activation");
    for (std::uint64_t v : {bank1_reserve1, bank1_reserve2, bank1_reserve3, bank1_reserve4, bank1_reserve5})
        w.word(v, "bank1_reserve");
    w.word(bank2_start_address, "bank2_start_address");
    w.word(bank2_size, "bank2_size");
    w.word(bank2_crc, "bank2_crc");
    w.word(bank2_version, "bank2_version");
    w.word(bank2_activation, "bank2_activation");
    for (std::uint64_t v : {bank2_reserve1, bank2_reserve2, bank2_reserve3, bank2_reserve4, bank2_reserve5})
        w.word(v, "bank2_reserve");
    w.word(image_update_start_address, "image_update_start_address");
    w.word(image_update_size, "image_update_size");
    w.word(image_update_crc, "image_update_crc");
    w.word(image_update_version, "image_update_version");
    w.word(image_update_activation, "image_update_activation");
    for (std::uint64_t v : {image_update_reserve1, image_update_reserve2, image_update_reserve3,
                            image_update_reserve4, image_update_reserve5})
        w.word(v, "image_update_reserve");
    w.bytes(public_key);
    return std::move(w.result());
}

std::string Bootsettings::display(const std::string& /*bootsetting_file*/) const {
    return "not support yet!!!";
}

}  // namespace vorlax
