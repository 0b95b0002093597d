/*
 * Prints banners and hex dumps to standard output; the dump is built as one string from the whole
 * file, read into memory first.
 */
#include "console.h"

#include <cstdio>
#include <iostream>

#include "file_io.h"

namespace vorlax {

std::string banner(std::string_view title) {
    return std::string(24, '=') + std::string(title) + std::string(29, '=');
}

void print_banner(std::string_view title) {
    std::cout << banner(title) << '\n';
}

std::string hex_dump(std::span<const std::uint8_t> data) {
    std::string out;
    char cell[32];
    for (std::size_t line = 0; line < data.size(); line += 16) {
        std::snprintf(cell, sizeof cell, "%08zx ", line);
        out += cell;
        std::string text;
        // Runs over all 16 columns even on a short last line: with 20 bytes, the second line has
        // four values and twelve blanks, so its text column still lines up.
        for (std::size_t i = line; i < line + 16; ++i) {
            if (i - line == 8) out += ' ';
            if (i < data.size()) {
                std::snprintf(cell, sizeof cell, " %02x", data[i]);
                out += cell;
                text += (data[i] >= 0x20 && data[i] < 0x7f) ? static_cast<char>(data[i]) : '.';
            } else {
                out += "   ";
            }
        }
        out += "  |" + text + "|\n";
    }
    return out;
}

void print_file_dump(const std::string& path) {
    std::cout << hex_dump(read_file(path));
}

}  // namespace vorlax
