#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vorlax {

// The tool's one hex formatter: every hex text it prints or writes comes from here.
enum class HexCase { Lower, Upper };

// Two digits per byte, no separators: "0a1b".
std::string hex_bytes(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::Lower);

// Appends the two digits of one byte.
void append_hex_byte(std::string& out, std::uint8_t byte, HexCase letters = HexCase::Lower);

// "0x" and the value in lower-case hex, at least `min_digits` digits: the
// record's word form "0x00001000".
std::string hex_word(std::uint64_t value, unsigned min_digits = 8);

// Each byte in hex_word form with at least `min_digits` digits, joined by
// ", ": the C source form "0x00, 0x7f" with two, "0x0, 0x7f" with one.
std::string hex_byte_list(std::span<const std::uint8_t> bytes, unsigned min_digits = 2);

}  // namespace vorlax
