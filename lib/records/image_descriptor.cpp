/*
 * Turns the texts given for one image slot into the four words a record stores for it: start
 * address, size, CRC and version. A text that is not read leaves its word erased, and the image
 * file supplies size and CRC. The address is read before the image in either order, because an
 * image that names its load address is held against it. Values stay 64 bits wide here, and one
 * that does not fit its word is refused when the descriptor is written.
 */
#include "records/image_descriptor.h"

#include <string>
#include <utility>

#include "base/error.h"
#include "base/hex_text.h"
#include "base/hex_value.h"
#include "records/image_facts.h"

namespace vorlax {

namespace {

// The reader skips the first two characters whatever they are: say so when
// they are not the prefix, since "65536" or "1000" then reads as another value.
std::uint64_t read_hex_text(const std::string& text, const std::string& name, Warnings& warnings) {
    const std::uint64_t value = read_hex_value(text);
    // "65536" is read as 0x536, for example. The second character is looked at only after the
    // first matched '0', so for the text "0" it is the string's terminating null and the warning
    // is still given.
    if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        warnings.warn(name + " '" + text +
                      "': its first two characters are a prefix and are skipped, so the value read is " +
                      hex_word(value) + "; write hex values with the 0x prefix, e.g. 0x10000");
    }
    return value;
}

}  // namespace

ImageTextNames ImageTextNames::options_of(std::string_view slot) {
    const std::string prefix = "--" + std::string(slot) + "_";
    return {prefix + "start_address", prefix + "version", prefix + "bin"};
}

void ImageDescriptor::write(RecordWriter& w, std::string_view slot) const {
    const std::string name(slot);
    w.word(start_address, name + "_start_address");
    w.word(size, name + "_size");
    w.word(crc, name + "_crc");
    w.word(version, name + "_version");
}

ImageDescriptor read_image_descriptor(const ImageTexts& texts, bool required, ReadOrder order,
                                      const ImageTextNames& names, Warnings& warnings,
                                      const ImageFile* opened, std::optional<ImageFile>* kept, ImageCrc crc) {
    ImageDescriptor d;
    const auto wanted = [required](const OptionText& text) { return slot_reads(text, required); };
    const auto address = [&] {
        if (wanted(texts.start_address))
            d.start_address = read_hex_text(texts.start_address.value_or(""), names.start_address, warnings);
    };
    const auto version = [&] {
        if (wanted(texts.version))
            d.version = read_hex_text(texts.version.value_or(""), names.version, warnings);
    };
    // Returns early when the image text is not read: size and CRC then stay erased and `kept` is
    // not touched.
    const auto image = [&] {
        if (!wanted(texts.bin)) return;
        const std::string path = texts.bin.value_or("");
        std::optional<ImageFile> own;
        // Both arms name an existing object, so `file` refers to the caller's open image or to
        // `own`, and nothing is copied. `own` is declared outside the expression so that it
        // outlives this line.
        const ImageFile& file = opened ? *opened : own.emplace(path);
        // A file that says where it loads must load where the slot starts,
        // checked before it is read whole, let alone written or sent.
        if (const std::optional<std::uint32_t> linked = file.load_address();
            linked && *linked != d.start_address) {
            throw Error(path + " is linked for " + hex_word(*linked) +
                        (wanted(texts.start_address) ? ", not " + hex_word(d.start_address)
                                                     : ", but " + names.start_address + " is not given"));
        }
        // Without measuring, the size limit is still checked, and the CRC given here is a filler
        // that is not copied into the descriptor.
        const ImageFacts facts =
            crc == ImageCrc::measured ? file.measure() : ImageFacts{file.checked_size(), 0xFFFFFFFF};
        if (facts.size == 0) {
            warnings.warn(names.bin + " '" + path +
                          "': the file is empty, so the image is 0 bytes long; give the built image file");
        }
        d.size = facts.size;
        if (crc == ImageCrc::measured) d.crc = facts.crc;
        // `file` may refer to `own`, so the move comes last. When the caller passed an open image,
        // `own` is empty and `*kept` becomes empty too.
        if (kept) *kept = std::move(own);
    };
    // Must come before image() in both orders: an address not yet read is still 0xFFFFFFFF, so an
    // image linked for 0x10000 would be refused even with the right address given.
    address();
    if (order == ReadOrder::AddressVersionImage) {
        version();
        image();
    } else {
        image();
        version();
    }
    return d;
}

ImageDescriptor read_record_slot(const ImageTexts& texts, std::string_view slot, bool required,
                                 Warnings& warnings, std::optional<ImageFile>* kept, ImageCrc crc) {
    const ImageTextNames names = ImageTextNames::options_of(slot);
    const ImageDescriptor d = read_image_descriptor(texts, required, ReadOrder::AddressVersionImage, names,
                                                    warnings, nullptr, kept, crc);
    // A record's erased word reads as "no value": an image placed there has no
    // address. An address left out is erased too, and is no text to warn of.
    if (d.start_address == ERASED && given(texts.start_address) && slot_reads(texts.bin, required)) {
        warnings.warn(names.start_address + " '" + texts.start_address.value_or("") +
                      "': " + hex_word(ERASED) +
                      " is the erased value of a record's word, not an address, so the image has no start "
                      "address; give the address the image is linked at");
    }
    return d;
}

}  // namespace vorlax
