// Any text either reads as a value or fails with the tool's own error, and a
// text that reads is exactly a two-character prefix and hex digits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "base/hex_value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    bool valid = size > 2;
    std::uint64_t expected = 0;
    for (std::size_t i = 2; i < size && valid; ++i) {
        const char c = text[i];
        const int digit = (c >= '0' && c <= '9')   ? c - '0'
                          : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : -1;
        if (digit < 0)
            valid = false;
        else
            expected =
                expected > (UINT64_MAX >> 4) ? UINT64_MAX : expected << 4 | static_cast<unsigned>(digit);
    }
    try {
        const std::uint64_t value = vorlax::read_hex_value(text);
        if (!valid || value != expected) std::abort();
    } catch (const vorlax::Error&) {
        if (valid) std::abort();
    }
    return 0;
}
