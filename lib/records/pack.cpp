#include "records/pack.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/hex_text.h"
#include "keys/signing.h"

namespace vorlax {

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

void PACK::read_descriptors(const PackTexts& t, Warnings& warnings) {
    // Application 1 is always taken: an empty text reaches the reader or the
    // file system. The others are optional, and each of their values stands
    // alone, so a descriptor may be set in part and the rest stays erased.
    const auto read_slot = [&](const ImageTexts& texts, std::string_view slot, bool required) {
        std::optional<ImageFile> image;
        const ImageDescriptor d = read_record_slot(texts, slot, required, warnings, &image);
        if (image) images.push_back(std::move(*image));
        return d;
    };
    app1 = read_slot(t.app1, "app1", true);
    app2 = read_slot(t.app2, "app2", false);
    image_update = read_slot(t.image_update, "image_update", false);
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
