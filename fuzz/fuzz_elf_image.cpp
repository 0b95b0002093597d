// Any input read as an ELF file: refused with the tool's own error, or a
// flat image whose runs and bytes agree (image_format_fuzz.h).
#include "image_format_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vorlax::fuzz::read_image(vorlax::ImageFormat::Elf, data, size);
    return 0;
}
