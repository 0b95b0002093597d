/*
 * Formats bytes and numbers as hex text, with the byte list built from the word form.
 */
#include "base/hex_text.h"

namespace vorlax {

void append_hex_byte(std::string& out, std::uint8_t byte, HexCase letters) {
    const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

std::string hex_bytes(std::span<const std::uint8_t> bytes, HexCase letters) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes)
        append_hex_byte(out, b, letters);
    return out;
}

std::string hex_word(std::uint64_t value, unsigned min_digits) {
    std::string digits;
    // The body runs once before the test, so zero still gives the digit "0".
    do {
        digits.insert(digits.begin(), "0123456789abcdef"[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    // Pads but never cuts: 0x7f with two digits stays "0x7f", with eight it becomes "0x0000007f",
    // and a longer value keeps all its digits.
    if (digits.size() < min_digits) digits.insert(0, min_digits - digits.size(), '0');
    return "0x" + digits;
}

std::string hex_byte_list(std::span<const std::uint8_t> bytes, unsigned min_digits) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ", ";
        out += hex_word(bytes[i], min_digits);
    }
    return out;
}

}  // namespace vorlax
