/*
 * Parses prefixed hex text digit by digit, and throws an Error quoting the whole text when it is
 * too short or holds another character.
 */
#include "base/hex_value.h"

#include <limits>
#include <string>

#include "base/error.h"

namespace vorlax {

namespace {

[[noreturn]] void refuse(std::string_view text) {
    throw Error("Invalid hex value '" + std::string(text) +
                "': expected a prefix such as 0x followed by hex digits, e.g. 0x00001000");
}

}  // namespace

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::uint64_t read_hex_value(std::string_view text) {
    if (text.size() <= 2) refuse(text);
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : text.substr(2)) {
        const int digit = hex_digit_value(c);
        if (digit < 0) refuse(text);
        // Above max >> 4 another shift would lose the top bits. Once at max the value stays there,
        // while later digits are still checked.
        value = value > (max >> 4) ? max : (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

}  // namespace vorlax
