#pragma once

#include <cstdint>
#include <string_view>

namespace vorlax {

// Reads a hex value text such as "0x1000": the first two characters are
// skipped unseen, the rest must be hex digits (either case) and nothing else.
// Values above 0xFFFFFFFF are returned as they are (saturated at 2^64-1) so
// that the record holding them can refuse them when it is serialized.
std::uint64_t read_hex_value(std::string_view text);

// The value of the hex digit `c` (either case), or -1 when it is none.
int hex_digit_value(char c);

}  // namespace vorlax
