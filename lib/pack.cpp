/*
 * Builds the OTA settings record, signed or unsigned, together with a readable listing of its
 * settings. Values flow from the caller's texts and the measured images into the object's fields,
 * and the serializers read them back from there. The order matters: descriptors first, then the
 * signature made over them, then the CRC that covers both.
 */
#include "pack.h"

#include <cstdio>

#include "crc32_2.h"
#include "error.h"
#include "hex_value.h"
#include "image_facts.h"
#include "signing.h"

namespace vorlax {

// Leaves the signature field as it stands; the CRC covers it all the same.
PackResult PACK::ota(const PackTexts& texts) {
    read_descriptors(texts);
    return finish();
}

PackResult PACK::otaWithSigning(const Signing& signer, const PackTexts& texts) {
    // The lambda holds the signer by reference, which is enough because it is called before this
    // call returns.
    return otaWithSigning([&signer](std::span<const std::uint8_t> message) { return signer.sign(message); },
                          texts);
}

PackResult PACK::otaWithSigning(const SignFunction& sign, const PackTexts& texts) {
    read_descriptors(texts);
    // Serializing the message refuses an address or version above 32 bits before anything is signed.
    const std::vector<std::uint8_t> message = descriptor_words();
    std::vector<std::uint8_t> made = sign(message);
    // Checked before the field is set, so a signature in another encoding, such as a DER one of 71
    // bytes, never reaches the record.
    if (made.size() != SIGNATURE_SIZE) {
        throw Error("The signature is " + std::to_string(made.size()) +
                    " bytes long; the OTA settings record holds one 64-byte ECDSA P-256 signature");
    }
    signature = std::move(made);
    return finish();
}

std::string PACK::padhex(std::uint64_t i) {
    char text[24];  // "0x" and at most 16 digits always fit
    // Eight digits is a minimum width, not a limit: 0x1000 gives "0x00001000", while 0x123456789
    // keeps its nine digits.
    const int n = std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(i));
    return std::string(text, static_cast<std::size_t>(n));
}

void PACK::read_descriptors(const PackTexts& t) {
    // Application 1 is always taken: an empty text reaches the reader or the file system.
    app1_start_address = read_hex_value(t.app1_start_address);
    app1_version = read_hex_value(t.app1_version);
    {
        // Size and CRC come from one measurement of the image, so the two fields describe the same
        // content.
        const ImageFacts f = measure(t.app1_bin);
        app1_size = f.size;
        app1_crc = f.crc;
    }

    // Application 2 and the image update slot: each value stands alone, so a
    // descriptor may be set in part and the rest stays erased.
    if (given(t.app2_start_address)) app2_start_address = read_hex_value(*t.app2_start_address);
    if (given(t.app2_version)) app2_version = read_hex_value(*t.app2_version);
    if (given(t.app2_bin)) {
        const ImageFacts f = measure(*t.app2_bin);
        app2_size = f.size;
        app2_crc = f.crc;
    }

    if (given(t.image_update_start_address))
        image_update_start_address = read_hex_value(*t.image_update_start_address);
    if (given(t.image_update_version)) image_update_version = read_hex_value(*t.image_update_version);
    if (given(t.image_update_bin)) {
        const ImageFacts f = measure(*t.image_update_bin);
        image_update_size = f.size;
        image_update_crc = f.crc;
    }
}

// These twelve words are both the message that is signed and the middle of the record. Their order
// (address, size, CRC, version for each slot) is part of the format, and changing it changes what
// the signature covers.
std::vector<std::uint8_t> PACK::descriptor_words() const {
    RecordWriter w;
    w.word(app1_start_address, "app1_start_address");
    w.word(app1_size, "app1_size");
    w.word(app1_crc, "app1_crc");
    w.word(app1_version, "app1_version");
    w.word(app2_start_address, "app2_start_address");
    w.word(app2_size, "app2_size");
    w.word(app2_crc, "app2_crc");
    w.word(app2_version, "app2_version");
    w.word(image_update_start_address, "image_update_start_address");
    w.word(image_update_size, "image_update_size");
    w.word(image_update_crc, "image_update_crc");
    w.word(image_update_version, "image_update_version");
    return std::move(w.result());
}

std::vector<std::uint8_t> PACK::get_byte_array() const {
    RecordWriter w;
    // The word holds whatever crc is at the moment of the call, so the result is final only once
    // finish has set it.
    w.word(crc, "crc");
    w.bytes(descriptor_words());
    w.bytes(signature);
    return std::move(w.result());
}

// The CRC covers the signature, so it is computed only once the signature is in.
PackResult PACK::finish() {
    // The record is built twice. The first copy serves only as input: its CRC word may be stale,
    // which does no harm since the sum starts after those four bytes. The second copy carries the
    // new value.
    const std::vector<std::uint8_t> record = get_byte_array();
    crc = CRC32_2().from_array(record.data() + 4, record.size() - 4);
    return {get_byte_array(), config_text()};
}

// Lists the version before the size, unlike the record, and leaves out the CRCs. Fields that were
// not given are printed too, with the value they hold.
std::string PACK::config_text() const {
    const std::pair<const char*, std::uint64_t> lines[] = {
        {"APP1_START_ADDRESS : ", app1_start_address},
        {"APP1_VERSION : ", app1_version},
        {"APP1_SIZE : ", app1_size},
        {"APP2_START_ADDRESS : ", app2_start_address},
        {"APP2_VERSION : ", app2_version},
        {"APP2_SIZE : ", app2_size},
        {"IMAGE_UPDATE_START_ADDRESS : ", image_update_start_address},
        {"IMAGE_UPDATE_VERSION : ", image_update_version},
        {"IMAGE_UPDATE_SIZE : ", image_update_size},
    };
    std::string text;
    for (const auto& [label, value] : lines)
        text += label + padhex(value) + "\n";
    return text;
}

}  // namespace vorlax
