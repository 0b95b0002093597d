#pragma once

#include <string>
#include <string_view>

namespace vorlax {

// The bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E,
// U+2066 to U+2069): they make a terminal show text in another order than
// its bytes (U+202E then "nib.exe" shows as "exe.bin").
bool is_bidi_control(char32_t code_point);

// Bytes from anywhere (an archive's entry names), made safe to print on a
// terminal: control characters (C0, DEL and C1), bidirectional controls,
// bytes that are not part of well-formed UTF-8, and the backslash itself
// become "\xNN" (each byte) or "\\"; every other character, UTF-8 letters
// included, is kept.
std::string printable_text(std::string_view bytes);

// A path the user gave, shown as given: as printable_text, but a backslash
// (a Windows path's separator) stays one.
std::string printable_path(std::string_view path);

}  // namespace vorlax
