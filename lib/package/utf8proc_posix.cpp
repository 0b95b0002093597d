// utf8proc, loaded by the first call of one of its functions rather than by
// every run (os/shared_library.h): only the reading of an archive's names needs it.
#include <utf8proc.h>

#include "os/shared_library.h"

namespace {

const vorlax::SharedLibrary& utf8proc() {
    static const vorlax::SharedLibrary library(VORLAX_UTF8PROC_LIBRARY, "Entry names");
    return library;
}

}  // namespace

// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name): the headers' own names
extern "C" {

utf8proc_uint8_t* utf8proc_NFC(const utf8proc_uint8_t* str) {
    return vorlax::library_function<&utf8proc_NFC>(utf8proc(), "utf8proc_NFC")(str);
}
utf8proc_uint8_t* utf8proc_NFKC_Casefold(const utf8proc_uint8_t* str) {
    return vorlax::library_function<&utf8proc_NFKC_Casefold>(utf8proc(), "utf8proc_NFKC_Casefold")(str);
}
utf8proc_ssize_t utf8proc_encode_char(utf8proc_int32_t codepoint, utf8proc_uint8_t* dst) {
    return vorlax::library_function<&utf8proc_encode_char>(utf8proc(), "utf8proc_encode_char")(codepoint,
                                                                                               dst);
}
utf8proc_ssize_t utf8proc_iterate(const utf8proc_uint8_t* str, utf8proc_ssize_t strlen,
                                  utf8proc_int32_t* codepoint_ref) {
    return vorlax::library_function<&utf8proc_iterate>(utf8proc(), "utf8proc_iterate")(str, strlen,
                                                                                       codepoint_ref);
}
utf8proc_int32_t utf8proc_toupper(utf8proc_int32_t c) {
    return vorlax::library_function<&utf8proc_toupper>(utf8proc(), "utf8proc_toupper")(c);
}

}  // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
