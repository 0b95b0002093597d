#include "records/pack.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/hex_text.h"
#include "keys/signing.h"

namespace vorlax {

namespace {

// A slot's texts in record order. Application 1 is always taken: an empty
// text reaches the reader or the file system. The others are optional, and
// each of their values stands alone, so a descriptor may be set in part and
// the rest stays erased.
struct SlotTexts {
    std::string_view slot;
    const ImageTexts& texts;
    bool required;
};

std::array<SlotTexts, 3> slots_of(const PackTexts& t) {
    return {{{"app1", t.app1, true}, {"app2", t.app2, false}, {"image_update", t.image_update, false}}};
}

}  // namespace

PackResult PACK::ota(const PackTexts& texts, Warnings& warnings) {
    read_descriptors(texts, warnings);
    return finish();
}

PackResult PACK::otaWithSigning(const Signer& signer, const PackTexts& texts, Warnings& warnings) {
    return otaWithSigning([&signer](std::span<const std::uint8_t> message) { return signer.sign(message); },
                          texts, warnings);
}

PackResult PACK::otaWithSigning(const SignFunction& sign, const PackTexts& texts, Warnings& warnings) {
    read_descriptors(texts, warnings);
    // Serializing the message refuses an address or version above 32 bits before anything is signed.
    const std::vector<std::uint8_t> message = descriptor_words();
    std::vector<std::uint8_t> made = sign(message);
    if (made.size() != SIGNATURE_SIZE) {
        throw Error("The signature is " + std::to_string(made.size()) +
                    " bytes long; the OTA settings record holds one 64-byte ECDSA P-256 signature");
    }
    signature = std::move(made);
    return finish();
}

std::string PACK::padhex(std::uint64_t i) {
    return hex_word(i);
}

std::vector<SlotImagePath> PACK::image_paths(const PackTexts& texts) {
    std::vector<SlotImagePath> paths;
    for (const SlotTexts& s : slots_of(texts)) {
        if (slot_reads(s.texts.bin, s.required)) paths.push_back({s.slot, s.texts.bin.value_or("")});
    }
    return paths;
}

PACK& PACK::measure_with(MeasureImages measure) {
    measure_ = std::move(measure);
    return *this;
}

void PACK::read_descriptors(const PackTexts& texts, Warnings& warnings) {
    ImageDescriptor* const descriptors[] = {&app1, &app2, &image_update};
    const std::array<SlotTexts, 3> slots = slots_of(texts);
    const ImageCrc measuring = measure_ ? ImageCrc::later : ImageCrc::measured;
    std::vector<ImageDescriptor*> measured;  // the descriptor of each image
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const SlotTexts& s = slots[i];
        std::optional<ImageFile> image;
        const ImageDescriptor& d = *descriptors[i] =
            read_record_slot(s.texts, s.slot, s.required, warnings, &image, measuring);
        // The image was measured, so its CRC is a 32-bit one.
        if (image) {
            images.push_back({s.slot, std::move(*image), d.size, static_cast<std::uint32_t>(d.crc)});
            measured.push_back(descriptors[i]);
        }
    }
    if (!measure_) return;
    const std::vector<std::uint32_t> crcs = measure_(images);
    if (crcs.size() != images.size()) throw Error("Measuring the images gave no CRC for each of them");
    for (std::size_t i = 0; i < images.size(); ++i)
        images[i].crc = static_cast<std::uint32_t>(measured[i]->crc = crcs[i]);
}

std::vector<std::uint8_t> PACK::descriptor_words() const {
    RecordWriter w;
    app1.write(w, "app1");
    app2.write(w, "app2");
    image_update.write(w, "image_update");
    return std::move(w.result());
}

std::vector<std::uint8_t> PACK::get_byte_array() const {
    RecordWriter w;
    w.word(crc, "crc");
    w.bytes(descriptor_words());
    w.bytes(signature);
    return std::move(w.result());
}

// The CRC covers the signature, so it is computed only once the signature is in.
PackResult PACK::finish() {
    return {serialize_with_crc(crc, [this] { return get_byte_array(); }),
            config_text(app1, app2, image_update), std::move(images)};
}

std::string PACK::config_text(const ImageDescriptor& app1, const ImageDescriptor& app2,
                              const ImageDescriptor& image_update) {
    const std::pair<std::string_view, const ImageDescriptor&> slots[] = {
        {"APP1", app1},
        {"APP2", app2},
        {"IMAGE_UPDATE", image_update},
    };
    std::string text;
    for (const auto& [label, image] : slots) {
        const std::string slot(label);
        text += slot + "_START_ADDRESS : " + padhex(image.start_address) + "\n";
        text += slot + "_VERSION : " + padhex(image.version) + "\n";
        text += slot + "_SIZE : " + padhex(image.size) + "\n";
    }
    return text;
}

}  // namespace vorlax
