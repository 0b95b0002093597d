#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/warnings.h"
#include "records/image_descriptor.h"
#include "records/record_writer.h"

namespace vorlax {

class Signer;

// The option texts of `pack ota` and `pack otawithsigning`, unread.
struct PackTexts {
    ImageTexts app1, app2, image_update;
};

// An image the record describes, still open: the package is to carry what
// was measured through this descriptor, whatever the path names later.
struct PackedImage {
    std::string_view slot;  // "app1", "app2" or "image_update"
    ImageFile file;
    // As the record holds them.
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

// The image path of a slot that carries an image.
struct SlotImagePath {
    std::string_view slot;
    std::string path;
};

// What the package is made of.
struct PackResult {
    std::vector<std::uint8_t> record;  // "dfu_setting.dat"
    std::string config;                // "config.txt", with "\n" line ends
    std::vector<PackedImage> images;   // one per slot that carries an image, in slot order
};

// Builds the 116-byte OTA settings record a device's updater reads: three
// image descriptors of four words, the 64-byte signature over them, headed by
// a CRC of the rest; and the readable configuration text that repeats it.
class PACK {
public:
    static constexpr std::size_t RECORD_SIZE = 116;
    static constexpr std::size_t SIGNATURE_SIZE = 64;
    // The three descriptors of four words follow the CRC word; they are the
    // signed message, and the signature follows them.
    static constexpr std::size_t DESCRIPTORS_OFFSET = 4, DESCRIPTOR_SIZE = 16, SIGNATURE_OFFSET = 52;

    // Produces one ECDSA P-256 signature (r||s) over the message it is given.
    using SignFunction = std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)>;

    // Measures the opened images (one per slot that carries one, in slot
    // order) for the CRCs their descriptors hold; the caller may do other
    // work on the same files meanwhile, such as deflating them for a package.
    using MeasureImages = std::function<std::vector<std::uint32_t>(const std::vector<PackedImage>& images)>;

    // By default each image is measured as its slot is read; with `measure`
    // every slot is read first, its image opened and sized, and then
    // `measure` is called once for all of them.
    PACK& measure_with(MeasureImages measure);

    // A hex value without its prefix and an empty image are warned of.
    PackResult ota(const PackTexts& texts, Warnings& warnings = Warnings::none());
    // `signer` has its key loaded; only its `sign` is called.
    PackResult otaWithSigning(const Signer& signer, const PackTexts& texts,
                              Warnings& warnings = Warnings::none());
    // The same with any signature maker; a result that is not exactly 64
    // bytes is refused, since the record has room for one P-256 signature.
    PackResult otaWithSigning(const SignFunction& sign, const PackTexts& texts,
                              Warnings& warnings = Warnings::none());

    // The slots that carry an image, with the path each is read from, before
    // anything is read: application 1 always (an empty path reaches the file
    // system and fails there), the others when their image is given.
    static std::vector<SlotImagePath> image_paths(const PackTexts& texts);

    // The configuration text of a record holding these descriptors, with "\n" line ends.
    static std::string config_text(const ImageDescriptor& app1, const ImageDescriptor& app2,
                                   const ImageDescriptor& image_update);

private:
    // "0x" and the value in lower-case hex, at least 8 digits.
    static std::string padhex(std::uint64_t i);
    void read_descriptors(const PackTexts& texts, Warnings& warnings);
    std::vector<std::uint8_t> descriptor_words() const;
    PackResult finish();
    std::vector<std::uint8_t> get_byte_array() const;

    std::uint64_t crc = ERASED;
    ImageDescriptor app1, app2, image_update;
    std::vector<std::uint8_t> signature = std::vector<std::uint8_t>(SIGNATURE_SIZE, 0xFF);
    std::vector<PackedImage> images;
    MeasureImages measure_;
};

}  // namespace vorlax
