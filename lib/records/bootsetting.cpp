#include "records/bootsetting.h"

#include <algorithm>
#include <initializer_list>
#include <ostream>
#include <span>
#include <string_view>

#include "base/ascii.h"
#include "base/error.h"
#include "console/console.h"
#include "keys/key_codec.h"
#include "keys/signing.h"
#include "os/file_io.h"

namespace vorlax {

namespace {

// Whether `text` is one edit away from `word`: a character inserted, left
// out or changed, or two neighbours swapped.
bool one_edit_from(std::string_view text, std::string_view word) {
    if (text.size() == word.size()) {
        std::size_t at = 0;
        while (at < text.size() && text[at] == word[at])
            ++at;
        if (at == text.size()) return true;
        if (text.substr(at + 1) == word.substr(at + 1)) return true;
        return at + 1 < text.size() && text[at] == word[at + 1] && text[at + 1] == word[at] &&
               text.substr(at + 2) == word.substr(at + 2);
    }
    const std::string_view longer = text.size() > word.size() ? text : word;
    const std::string_view shorter = text.size() > word.size() ? word : text;
    if (longer.size() != shorter.size() + 1) return false;
    std::size_t at = 0;
    while (at < shorter.size() && longer[at] == shorter[at])
        ++at;
    return longer.substr(at + 1) == shorter.substr(at);
}

// Whether a text that does not activate was probably meant to: compared
// without regard to case or white space, another way of saying yes, a typo
// of yes, or a wish to activate.
bool reads_as_yes(const std::string& text) {
    std::string folded;
    for (const char c : ascii_lower(text))
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') folded += c;
    const std::initializer_list<const char*> yes = {"y",      "true",    "1",      "on",
                                                    "enable", "enabled", "active", "activate"};
    return one_edit_from(folded, "yes") || std::find(yes.begin(), yes.end(), folded) != yes.end();
}

// Only the exact lower-case text "yes" activates; an activation word is never
// 0. Texts that look meant as yes leave the slot inactive too, and are warned of.
std::uint64_t activation(const OptionText& text, std::string_view slot, Warnings& warnings) {
    const std::string given_text = text.value_or("");
    if (given_text == "yes") return 1;
    if (reads_as_yes(given_text)) {
        const std::string option = "--" + std::string(slot) + "_activation";
        warnings.warn(option + " '" + given_text +
                      "': only the exact text 'yes' activates, so the slot is left inactive; write " +
                      option + " yes");
    }
    return ERASED;
}

// A key path that names nothing leaves the record without a key, and the
// device then checks no signature: say so, and name the file probably meant.
void warn_no_public_key(const std::string& path, Warnings& warnings) {
    std::string text = "--public_key_file '" + path +
                       "': nothing is at this path, so the record carries no public key and the device "
                       "will not check signatures; ";
    if (is_regular_file(path + ".bin"))
        text += "'" + path + ".bin' exists: write --public_key_file " + path + ".bin";
    else
        text += "give the .bin file that keys generate-public-key wrote";
    warnings.warn(text);
}

// A 64-byte file that holds no key the device can check signatures with is
// written as it is, as ever: said once, by what it is (inspect fails the
// record's public key field for all but the erased one).
void warn_unusable_key(const std::string& path, std::span<const std::uint8_t> key, Warnings& warnings) {
    const auto all = [&key](std::uint8_t byte) {
        return std::all_of(key.begin(), key.end(), [byte](std::uint8_t b) { return b == byte; });
    };
    const std::string named = "--public_key_file '" + path + "': ";
    const std::string fix = "; give the .bin file that keys generate-public-key wrote";
    if (all(0xFF))
        warnings.warn(named +
                      "it holds 64 bytes of 0xff, the erased field, so the record carries no public key and "
                      "the device will not check signatures" +
                      fix);
    else if (all(0x00))
        warnings.warn(named +
                      "it holds 64 zero bytes, which are no point on P-256, so the device can verify no "
                      "signature with the record" +
                      fix);
    else if (!public_key_from_raw(key))
        warnings.warn(named +
                      "its 64 bytes are no point on P-256 (a raw signature or other data?), so the device "
                      "can verify no signature with the record" +
                      fix);
}

// The key file's 64 bytes, or the erased key when nothing is at `path` (a
// folder fails when it is read). The size is checked before reading, so a
// huge file is refused at once.
std::vector<std::uint8_t> read_public_key(const std::string& path, Warnings& warnings) {
    if (names_nothing(path)) {
        warn_no_public_key(path, warnings);
        return std::vector<std::uint8_t>(Bootsettings::PUBLIC_KEY_SIZE, 0xFF);
    }
    const auto refuse = [&path](std::uint64_t size) {
        return Error("Public key file " + path + " is " + std::to_string(size) +
                     " bytes long; a raw P-256 public key file is 64 bytes");
    };
    if (const std::uint64_t size = open_regular_file(path).size; size != Bootsettings::PUBLIC_KEY_SIZE)
        throw refuse(size);
    std::vector<std::uint8_t> key = read_file(path);
    if (key.size() != Bootsettings::PUBLIC_KEY_SIZE) throw refuse(key.size());
    warn_unusable_key(path, key, warnings);
    if (key == default_public_key()) {
        warnings.warn("--public_key_file '" + path +
                      "': it holds the public key of the known default key, whose private key is widely "
                      "distributed, so a device with this record accepts packages anyone can sign; "
                      "generate a key of your own with keys generate-private-key");
    }
    return key;
}

}  // namespace

void Bootsettings::Slot::write(RecordWriter& w, std::string_view name) const {
    const std::string slot(name);
    image.write(w, slot);
    w.word(activation, slot + "_activation");
    for (const std::uint64_t word : reserve)
        w.word(word, slot + "_reserve");
}

std::vector<std::uint8_t> Bootsettings::generate(const BootsettingTexts& t, Warnings& warnings) {
    // Bank 1 is always taken: an empty text reaches the reader or the file system.
    // Reading an activation never fails, so where it is read changes no message.
    // Bank 2 and the image update slot: each value stands alone.
    const auto read_slot = [&warnings](Slot& slot, const BootSlotTexts& texts, const char* name,
                                       bool required) {
        slot.image = read_record_slot(texts.image, name, required, warnings);
        slot.activation = activation(texts.activation, name, warnings);
    };
    read_slot(bank1, t.bank1, "bank1", true);
    read_slot(bank2, t.bank2, "bank2", false);
    read_slot(image_update, t.image_update, "image_update", false);

    if (given(t.public_key_file)) public_key = read_public_key(*t.public_key_file, warnings);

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

void write_bootsetting_file(const std::string& bin_file, const BootsettingTexts& texts, std::ostream& out,
                            Warnings& warnings) {
    check_not_an_input(bin_file,
                       {texts.bank1.image.bin.value_or(""), texts.bank2.image.bin.value_or(""),
                        texts.image_update.image.bin.value_or(""), texts.public_key_file.value_or("")});
    const std::vector<std::uint8_t> record = Bootsettings().generate(texts, warnings);
    std::vector<std::uint8_t> written;
    WriteOptions dumped;
    dumped.read_back = &written;
    write_file_atomic(bin_file, record, dumped);
    print_banner(out, "BootSetting.bin");
    out << hex_dump(written);
    out << "Bootsetting created successfully!\n";
}

}  // namespace vorlax
