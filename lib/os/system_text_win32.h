#pragma once

// Shared by the Win32 files alone: the texts that cross to and from the
// system, so that every file words an error and converts a path alike.
#include <windows.h>

#include <string>

namespace vorlax {

// Where a file's error texts have always come from: the C++ library's
// wording (std::system_category, with "Unknown error code" for a message
// that has inserts), or FormatMessage's own (with "error N" where the system
// has no text).
enum class ErrorWording { cxx_library, format_message };

// The system's text for a Win32 error, without the closing period and line
// end (and, in the C++ library's wording, trailing spaces).
std::string system_text(DWORD err, ErrorWording wording);

// UTF-8, as the tool holds texts, to UTF-16 for the wide Win32 calls; empty
// stays empty, and text that is not UTF-8 is an error that names it.
std::wstring wide(const std::string& text);

// UTF-16 from the system to UTF-8; empty where it does not convert.
std::string narrow(const std::wstring& text);

}  // namespace vorlax
