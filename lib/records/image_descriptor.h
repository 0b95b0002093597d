#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/option_text.h"
#include "base/warnings.h"
#include "records/image_facts.h"
#include "records/record_writer.h"

namespace vorlax {

// One image as every record describes it: the boot settings record, the OTA
// settings record and the init packet all start a slot with these four words.
// Values are held wider than 32 bits until serialization refuses them.
struct ImageDescriptor {
    std::uint64_t start_address = ERASED;
    std::uint64_t size = ERASED;
    std::uint64_t crc = ERASED;
    std::uint64_t version = ERASED;

    // The four words in record order, named `<slot>_start_address`, ... in
    // the message of a value that does not fit.
    void write(RecordWriter& w, std::string_view slot) const;
};

// The option texts of one image slot, unread.
struct ImageTexts {
    OptionText start_address;
    OptionText version;
    OptionText bin;
};

// Whether a slot reads one of its texts: a required slot reads every one, an
// optional slot only those given (see read_image_descriptor).
inline bool slot_reads(const OptionText& text, bool required) {
    return required || given(text);
}

// What a slot's texts are called on the command line, for its warnings.
struct ImageTextNames {
    std::string start_address, version, bin;

    // "--<slot>_start_address", "--<slot>_version", "--<slot>_bin".
    static ImageTextNames options_of(std::string_view slot);
};

// The order a slot's texts and its image are read in. Each command keeps its
// own, so that of several faults on one command line the same one is named.
enum class ReadOrder {
    AddressVersionImage,  // the records
    AddressImageVersion,  // the init packet
};

// Whether reading a slot reads its image whole for its CRC, or only opens it
// and takes its size: the caller then measures the file it keeps, and sets
// the descriptor's CRC itself.
enum class ImageCrc {
    measured,
    later,
};

// Reads a slot. A required slot reads every text, so an empty or missing one
// reaches the hex reader or the file system and fails there; an optional slot
// reads each text only when it is given, and the rest stays erased. A hex text
// without its "0x" and an empty image are read as ever and warned of, by the
// names in `names`. An image file that says where it loads (ELF, Intel HEX,
// S-record) is refused unless it loads at the slot's start address. An image already open (`opened`) is
// measured through its descriptor in place of opening `texts.bin`; an image opened here is handed to `kept`
// when it is given, for reading the very bytes that were measured. With ImageCrc::later the descriptor's CRC
// stays erased, and `kept` must be given.
ImageDescriptor read_image_descriptor(const ImageTexts& texts, bool required, ReadOrder order,
                                      const ImageTextNames& names, Warnings& warnings,
                                      const ImageFile* opened = nullptr,
                                      std::optional<ImageFile>* kept = nullptr,
                                      ImageCrc crc = ImageCrc::measured);

// The same for the slot `slot` ("app1", "bank2", ...) of a record, read in
// the records' order and named by its options. A start address of 0xFFFFFFFF
// (the erased word) given with an image is warned of once the slot is read.
ImageDescriptor read_record_slot(const ImageTexts& texts, std::string_view slot, bool required,
                                 Warnings& warnings, std::optional<ImageFile>* kept = nullptr,
                                 ImageCrc crc = ImageCrc::measured);

}  // namespace vorlax
