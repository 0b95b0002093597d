#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace vorlax {

// "========================" + title + "=============================".
std::string banner(std::string_view title);
void print_banner(std::ostream& out, std::string_view title);

// A hex dump a developer reads at a glance: offset, 16 bytes in two groups of
// eight, and the printable characters, one line per 16 bytes.
std::string hex_dump(std::span<const std::uint8_t> data);

// Reads `path` back from disk and prints its dump, so the console shows what
// was actually written, not the buffer it came from.
void print_file_dump(std::ostream& out, const std::string& path);

}  // namespace vorlax
