/*
 * Writes banners and hex dumps to the stream the caller passes, building each dump as one string
 * before any of it is printed.
 */
#include "console/console.h"

#include <ostream>

#include "base/hex_text.h"
#include "os/file_io.h"

namespace vorlax {

std::string banner(std::string_view title) {
    return std::string(24, '=') + std::string(title) + std::string(29, '=');
}

void print_banner(std::ostream& out, std::string_view title) {
    out << banner(title) << '\n';
}

std::string hex_dump(std::span<const std::uint8_t> data) {
    std::string out;
    for (std::size_t line = 0; line < data.size(); line += 16) {
        // Drops the "0x" and keeps at least eight digits, so the second line starts with
        // "00000010".
        out += hex_word(line).substr(2) + ' ';
        std::string text;
        for (std::size_t i = line; i < line + 16; ++i) {
            if (i - line == 8) out += ' ';
            if (i < data.size()) {
                out += ' ';
                append_hex_byte(out, data[i]);
                text += (data[i] >= 0x20 && data[i] < 0x7f) ? static_cast<char>(data[i]) : '.';
            } else {
                // Three blanks match the space and two digits of a real byte, which keeps the text
                // column aligned on a short last line.
                out += "   ";
            }
        }
        out += "  |" + text + "|\n";
    }
    return out;
}

void print_file_dump(std::ostream& out, const std::string& path) {
    out << hex_dump(read_file(path));
}

}  // namespace vorlax
