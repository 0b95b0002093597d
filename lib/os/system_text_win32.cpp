/*
 * Words Win32 errors and converts strings between UTF-8 and UTF-16. Both conversions call the
 * system twice, first to measure and then to fill a string of that size. When measuring fails,
 * wide throws with a text from system_text, while narrow returns an empty string.
 */
#include "os/system_text_win32.h"

#include <system_error>

#include "base/error.h"

namespace vorlax {

namespace {

std::string format_message(DWORD err) {
    char* text = nullptr;
    // The system allocates the buffer and stores its address in text, hence the cast; it must be
    // released with LocalFree after the copy. Inserts such as %1 stay unexpanded because no
    // arguments are passed.
    const DWORD n = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        err, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string message = n && text ? std::string(text, n) : "error " + std::to_string(err);
    if (text) ::LocalFree(text);
    return message;
}

}  // namespace

std::string system_text(DWORD err, ErrorWording wording) {
    const bool library = wording == ErrorWording::cxx_library;
    std::string text = library ? std::system_category().message(static_cast<int>(err)) : format_message(err);
    // "Denied. \r\n" becomes "Denied" in the library wording; in the other, the space stops the
    // trimming and "Denied. " remains.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' ||
                             (library && text.back() == ' ')))
        text.pop_back();
    return text;
}

std::wstring wide(const std::string& text) {
    // The conversion call rejects a length of zero, so empty text returns early.
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (n <= 0) throw Error(text + ": " + system_text(::GetLastError(), ErrorWording::cxx_library));
    std::wstring result(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, result.data(), n);
    return result;
}

std::string narrow(const std::wstring& text) {
    const int size = static_cast<int>(text.size());
    const int n =
        size > 0 ? ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr) : 0;
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace vorlax
