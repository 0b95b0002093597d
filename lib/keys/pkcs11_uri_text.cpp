// The text side of PKCS#11 URIs: telling a token key from a file, the path of
// a pin-source and its PIN file, and a URI or message with its PINs hidden.
// None of it needs p11-kit, so it builds everywhere, a build without PKCS#11
// included.
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/error.h"
#include "base/hex_value.h"
#include "keys/key_codec.h"
#include "keys/pkcs11_uri.h"
#include "keys/secret_memory.h"
#include "os/file_io.h"
#include "os/trusted_file.h"

namespace vorlax {

namespace {

constexpr std::string_view SCHEME = "pkcs11:";
constexpr std::string_view PIN_KEY = "pin-value";
constexpr std::string_view HIDDEN_PIN = "***";
// A PIN file holds one short line; anything longer is not a PIN file.
constexpr std::size_t MAX_PIN_FILE_SIZE = 4096;

// The characters p11-kit skips anywhere in a URI (space, CR, LF, VT), and tab
// and form feed, which another reader may skip as well.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The character at `at` as a reader that decodes percent-encoding sees it, and
// how many characters of `text` it takes.
struct Decoded {
    char c;
    std::size_t size;
};

Decoded decoded_at(std::string_view text, std::size_t at) {
    if (text[at] == '%' && at + 2 < text.size() && hex_digit_value(text[at + 1]) >= 0 &&
        hex_digit_value(text[at + 2]) >= 0)
        return {static_cast<char>(hex_digit_value(text[at + 1]) * 16 + hex_digit_value(text[at + 2])), 3};
    return {text[at], 1};
}

std::string percent_decoded(std::string_view text) {
    std::string decoded;
    for (std::size_t at = 0; at < text.size();) {
        const Decoded d = decoded_at(text, at);
        decoded += d.c;
        at += d.size;
    }
    return decoded;
}

// Where `word` ends when it stands at `at`: any letter case, its characters
// percent-encoded or not, blanks before and inside it; npos when it is not there.
std::size_t after_word(std::string_view text, std::size_t at, std::string_view word) {
    for (const char expected : word) {
        while (at < text.size() && is_blank(decoded_at(text, at).c))
            at += decoded_at(text, at).size;
        if (at == text.size()) return std::string_view::npos;
        const Decoded d = decoded_at(text, at);
        if (ascii_lower(d.c) != expected) return std::string_view::npos;
        at += d.size;
    }
    return at;
}

// The character before `at`, blanks skipped, decoded; '\0' at the start.
char decoded_before(std::string_view text, std::size_t at) {
    for (;;) {
        char c = '\0';
        std::size_t size = 1;
        if (at >= 3 && text[at - 3] == '%' && hex_digit_value(text[at - 2]) >= 0 &&
            hex_digit_value(text[at - 1]) >= 0) {
            c = decoded_at(text, at - 3).c;
            size = 3;
        } else if (at > 0) {
            c = text[at - 1];
        }
        if (!is_blank(c)) return c;
        at -= size;
    }
}

// `text` with the value of every pin-value attribute replaced by HIDDEN_PIN.
// An attribute follows ':' or ';' in the path, where its value runs to the next
// ';' or '?', or '?' or '&' in the query, where it runs to the next '&'; one
// that follows anything else is left as it is or, with `stray_to_end`, hidden
// to the end of the text.
std::string hide_pin_values(std::string_view text, bool stray_to_end) {
    std::string shown;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t key_end = after_word(text, i, PIN_KEY);
        const std::size_t value =
            key_end == std::string_view::npos ? key_end : after_word(text, key_end, "=");
        const char separator = value == std::string_view::npos ? '\0' : decoded_before(text, i);
        std::size_t end = std::string_view::npos;
        if (separator == ':' || separator == ';')
            end = text.find_first_of(";?", value);
        else if (separator == '?' || separator == '&')
            end = text.find('&', value);
        else if (value == std::string_view::npos || !stray_to_end) {
            shown += text[i++];
            continue;
        }
        if (end == std::string_view::npos) end = text.size();
        shown.append(text.substr(i, value - i));
        shown += HIDDEN_PIN;
        i = end;
    }
    return shown;
}

}  // namespace

SecretBytes read_pin_file(const std::string& path) {
    guard_key_material();
    const OpenedFile file = open_file_to_trust(path);
    if (const auto why = why_untrusted_secret(file)) throw Error("PIN file " + path + " refused: " + *why);
    SecretBytes pin =
        read_secret_file(file, path, MAX_PIN_FILE_SIZE, path + ": not a PIN file (larger than 4 KiB)");
    // One line end only: a token takes every other byte as part of the PIN.
    if (!pin.empty() && pin.back() == '\n') {
        pin.pop_back();
        if (!pin.empty() && pin.back() == '\r') pin.pop_back();
    }
    return pin;
}

bool names_token_key(std::string_view key) {
    return key.starts_with(SCHEME);
}

std::string pin_source_path(std::string_view source) {
    constexpr std::string_view FILE_SCHEME = "file:";
    if (!source.starts_with(FILE_SCHEME)) return std::string(source);
    std::string_view rest = source.substr(FILE_SCHEME.size());
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && host != "localhost")
            throw Error("pin-source names another host: " + std::string(host));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    return percent_decoded(rest);
}

std::string shown_uri(std::string_view text) {
    if (after_word(text, 0, SCHEME) == std::string_view::npos) return std::string(text);
    return hide_pin_values(text, false);
}

std::string shown_message(std::string_view message) {
    return hide_pin_values(message, true);
}

}  // namespace vorlax
