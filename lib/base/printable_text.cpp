#include "base/printable_text.h"

#include <cstdint>

#include "base/hex_text.h"

namespace vorlax {

namespace {

// The length of the well-formed UTF-8 sequence of two bytes or more at the
// start of `text` (no overlong forms, no surrogates, nothing past U+10FFFF),
// or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view text) {
    const auto byte = [&text](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    std::size_t length = 0;
    std::uint8_t second_low = 0x80;
    std::uint8_t second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < second_low || byte(1) > second_high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

// The code point of the well-formed sequence of `length` bytes at the start of `text`.
char32_t code_point_of(std::string_view text, std::size_t length) {
    const auto lead = static_cast<std::uint8_t>(text[0]);
    char32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
        code = code << 6 | (static_cast<std::uint8_t>(text[i]) & 0x3F);
    return code;
}

void append_escaped(std::string& out, std::uint8_t byte) {
    out += "\\x";
    append_hex_byte(out, byte);
}

}  // namespace

bool is_bidi_control(char32_t code_point) {
    return code_point == 0x061C || code_point == 0x200E || code_point == 0x200F ||
           (code_point >= 0x202A && code_point <= 0x202E) || (code_point >= 0x2066 && code_point <= 0x2069);
}

std::string printable_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto byte = static_cast<std::uint8_t>(bytes[i]);
        if (byte == '\\') {
            out += "\\\\";
            ++i;
        } else if (byte < 0x20 || byte == 0x7F) {
            append_escaped(out, byte);
            ++i;
        } else if (byte < 0x80) {
            out += static_cast<char>(byte);
            ++i;
        } else {
            const std::size_t length = utf8_sequence_length(bytes.substr(i));
            // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
            const bool c1_control =
                length == 2 && byte == 0xC2 && static_cast<std::uint8_t>(bytes[i + 1]) < 0xA0;
            if (length == 0 || c1_control) {
                append_escaped(out, byte);
                ++i;
            } else if (is_bidi_control(code_point_of(bytes.substr(i), length))) {
                for (std::size_t k = 0; k < length; ++k)
                    append_escaped(out, static_cast<std::uint8_t>(bytes[i + k]));
                i += length;
            } else {
                out.append(bytes.substr(i, length));
                i += length;
            }
        }
    }
    return out;
}

std::string printable_path(std::string_view path) {
    std::string out;
    // A backslash is never part of a longer UTF-8 sequence: the pieces between
    // them are escaped on their own.
    for (std::size_t start = 0;;) {
        const std::size_t backslash = path.find('\\', start);
        out += printable_text(path.substr(start, backslash - start));
        if (backslash == std::string_view::npos) return out;
        out += '\\';
        start = backslash + 1;
    }
}

}  // namespace vorlax
