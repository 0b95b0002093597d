#include "bootsetting.h"

#include <ostream>

#include "console.h"
#include "error.h"
#include "file_io.h"

namespace vorlax {

namespace {

// Only the exact lower-case text "yes" activates; an activation word is never 0.
std::uint64_t activation(const OptionText& text) {
    return text.value_or("") == "yes" ? 1 : ERASED;
}

}  // namespace

void Bootsettings::Slot::write(RecordWriter& w, std::string_view name) const {
    const std::string slot(name);
    image.write(w, slot);
    w.word(activation, slot + "_activation");
    for (const std::uint64_t word : reserve)
        w.word(word, slot + "_reserve");
}

std::vector<std::uint8_t> Bootsettings::generate(const BootsettingTexts& t) {
    // Bank 1 is always taken: an empty text reaches the reader or the file system.
    // Reading an activation never fails, so where it is read changes no message.
    bank1.image = read_image_descriptor(t.bank1.image, true, ReadOrder::AddressVersionImage);
    bank1.activation = activation(t.bank1.activation);
    // Bank 2 and the image update slot: each value stands alone.
    bank2.image = read_image_descriptor(t.bank2.image, false, ReadOrder::AddressVersionImage);
    bank2.activation = activation(t.bank2.activation);
    image_update.image = read_image_descriptor(t.image_update.image, false, ReadOrder::AddressVersionImage);
    image_update.activation = activation(t.image_update.activation);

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

    return serialize_with_crc(crc, [this] { return get_byte_array(); });
}

std::vector<std::uint8_t> Bootsettings::get_byte_array() const {
    RecordWriter w;
    w.word(crc, "crc");
    w.word(master_boot_force_update, "master_boot_force_update");
    bank1.write(w, "bank1");
    bank2.write(w, "bank2");
    image_update.write(w, "image_update");
    w.bytes(public_key);
    return std::move(w.result());
}

std::string Bootsettings::display(const std::string& /*bootsetting_file*/) const {
    return "not support yet!!!";
}

void write_bootsetting_file(const std::string& bin_file, const BootsettingTexts& texts, std::ostream& out) {
    const std::vector<std::uint8_t> record = Bootsettings().generate(texts);
    write_file_atomic(bin_file, record);
    print_banner(out, "BootSetting.bin");
    print_file_dump(out, bin_file);
    out << "Bootsetting created successfully!\n";
}

}  // namespace vorlax
