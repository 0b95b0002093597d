/*
 * Writes a descriptor's four words to a record under names made from the slot, and builds a
 * descriptor from option texts, leaving its initial values where a text is not wanted.
 */
#include "image_descriptor.h"

#include <string>

#include "hex_value.h"
#include "image_facts.h"

namespace vorlax {

void ImageDescriptor::write(RecordWriter& w, std::string_view slot) const {
    const std::string name(slot);
    w.word(start_address, name + "_start_address");
    w.word(size, name + "_size");
    w.word(crc, name + "_crc");
    w.word(version, name + "_version");
}

ImageDescriptor read_image_descriptor(const ImageTexts& texts, bool required, ReadOrder order) {
    ImageDescriptor d;
    // A required text is wanted even when absent, so its reader then gets an empty string.
    const auto wanted = [required](const OptionText& text) { return required || given(text); };
    const auto address = [&] {
        if (wanted(texts.start_address)) d.start_address = read_hex_value(texts.start_address.value_or(""));
    };
    const auto version = [&] {
        if (wanted(texts.version)) d.version = read_hex_value(texts.version.value_or(""));
    };
    const auto image = [&] {
        if (!wanted(texts.bin)) return;
        const ImageFacts facts = measure(texts.bin.value_or(""));
        d.size = facts.size;
        d.crc = facts.crc;
    };
    address();
    // When more than one step would throw, this order decides which error the caller sees.
    if (order == ReadOrder::AddressVersionImage) {
        version();
        image();
    } else {
        image();
        version();
    }
    return d;
}

}  // namespace vorlax
