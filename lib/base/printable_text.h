#pragma once

#include <string>
#include <string_view>

namespace vorlax {

// Bytes from anywhere (an archive's entry names), made safe to print on a
// terminal: control characters (C0, DEL and C1), bytes that are not part of
// well-formed UTF-8, and the backslash itself become "\xNN" or "\\"; every
// other character, UTF-8 letters included, is kept.
std::string printable_text(std::string_view bytes);

// A path the user gave, shown as given: as printable_text, but a backslash
// (a Windows path's separator) stays one.
std::string printable_path(std::string_view path);

}  // namespace vorlax
