/*
 * Decides whether an entry name is a portable file name, and whether two names would land on one
 * file. The first question is answered by a chain of tests that stops at the first broken rule,
 * starting with the encoding because later tests work on decoded code points. The second is
 * answered by reducing both names to comparison keys, from plain ASCII case folding to Unicode
 * folding to Windows' own rules. The functions keep no state between calls.
 */
#include "package/entry_name.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/printable_text.h"

namespace vorlax {

namespace {

// The name's code points, or nothing when it is not UTF-8.
std::optional<std::vector<char32_t>> code_points(std::string_view name) {
    // One malformed sequence rejects the whole name, while an empty name gives an empty list
    // rather than nothing. The index moves by the length of each sequence: "é" is the bytes C3 A9,
    // so it yields U+00E9 and a step of two.
    std::vector<char32_t> codes;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
    for (std::size_t i = 0; i < name.size();) {
        utf8proc_int32_t code = 0;
        const auto n = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(name.size() - i), &code);
        if (n <= 0) return std::nullopt;
        codes.push_back(static_cast<char32_t>(code));
        i += static_cast<std::size_t>(n);
    }
    return codes;
}

// "U+202E": the bidirectional controls all lie below U+10000.
std::string code_point_text(char32_t code) {
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string text = "U+";
    // Four hex digits, highest first: 0x202E gives 2, 0, 2, E. A code above U+FFFF would lose its
    // upper digits here.
    for (int shift = 12; shift >= 0; shift -= 4)
        text += DIGITS[(code >> shift) & 0xF];
    return text;
}

// Windows opens a device for these names, whatever follows the first dot
// (and spaces before it): "NUL.txt" and "com1 .tar.gz" are devices too. The
// digits include the superscripts ¹ ² ³, which Windows takes for 1 2 3.
bool is_device_name(std::string_view name) {
    // Without a dot, find returns npos and the whole name is the base. "com1 .tar.gz" becomes
    // "com1 " and then "com1".
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    const std::string lower = ascii_lower(base);
    static constexpr std::array<std::string_view, 6> plain = {"con", "prn",    "aux",
                                                              "nul", "conin$", "conout$"};
    if (std::find(plain.begin(), plain.end(), lower) != plain.end()) return true;
    // A bare "com" is no device, and the length test also makes the cut at 3 leave at least one
    // byte. "com10" leaves "10", which is neither one digit nor a superscript, so it passes as an
    // ordinary name.
    if (lower.size() < 4 || (lower.substr(0, 3) != "com" && lower.substr(0, 3) != "lpt")) return false;
    const std::string_view digit = std::string_view(lower).substr(3);
    // Each superscript is two bytes in UTF-8, so it is compared as a string and not as one char.
    static constexpr std::array<std::string_view, 3> superscripts = {"\xc2\xb9", "\xc2\xb2", "\xc2\xb3"};
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') ||
           std::find(superscripts.begin(), superscripts.end(), digit) != superscripts.end();
}

std::string character_fault(char c) {
    const std::string shown = std::string("holds '") + c + "'";
    switch (c) {
        case '/':
            return shown + ", a folder separator";
        case '\\':
            return shown + ", a folder separator on Windows";
        case ':':
            return shown + ", which Windows takes for a drive or an NTFS stream";
        // The caller passes only characters from its forbidden set, so this case stands for < > "
        // | ? and *.
        default:
            return shown + ", which Windows does not allow in a file name";
    }
}

}  // namespace

std::optional<NameFault> portable_name_fault(std::string_view name) {
    const auto fault = [](NameRule rule, std::string text) { return NameFault{rule, std::move(text)}; };
    if (name.empty()) return fault(NameRule::text, "is empty");
    const std::optional<std::vector<char32_t>> codes = code_points(name);
    if (!codes) return fault(NameRule::text, "is not UTF-8");
    // Tested on code points, not bytes: 0x80 to 0x9F are also ordinary continuation bytes, as in
    // "À" (C3 80), and a byte test would refuse such names.
    if (std::any_of(codes->begin(), codes->end(),
                    [](char32_t code) { return code < 0x20 || (code >= 0x7F && code < 0xA0); }))
        return fault(NameRule::text, "holds a control character");
    if (const auto bidi = std::find_if(codes->begin(), codes->end(), is_bidi_control); bidi != codes->end())
        return fault(NameRule::bidi, "holds the bidirectional control " + code_point_text(*bidi) +
                                         ", which shows it in another order than it is stored");
    // A byte search is enough here, since every byte of a multi-byte UTF-8 character is 0x80 or
    // above and cannot match these. The leftmost hit is reported: "a/b:c" is refused for its '/'.
    if (const std::size_t at = name.find_first_of("<>:\"/\\|?*"); at != std::string_view::npos)
        return fault(NameRule::character, character_fault(name[at]));
    if (name.back() == '.') return fault(NameRule::trailing, "ends in a dot, which Windows drops");
    if (name.back() == ' ') return fault(NameRule::trailing, "ends in a space, which Windows drops");
    if (is_device_name(name))
        return fault(NameRule::device,
                     "is a device name on Windows, which opens the device and writes no file");
    // Looks at every '~', not just the first: "a~b~1" passes at the first one and is refused at
    // the second. A '~' at the very end has no digit after it and passes.
    for (std::size_t at = name.find('~'); at != std::string_view::npos; at = name.find('~', at + 1)) {
        if (at + 1 < name.size() && name[at + 1] >= '0' && name[at + 1] <= '9')
            return fault(NameRule::short_name,
                         "holds '~' and a digit, the form of the 8.3 short name Windows gives a long name");
    }
    return std::nullopt;
}

std::string windows_name_key(std::string_view name) {
    // Drops dots and spaces in any mixture, so "Readme.txt. " gets the key "README.TXT". A name
    // made only of them gets an empty key.
    while (!name.empty() && (name.back() == '.' || name.back() == ' '))
        name.remove_suffix(1);
    std::string key;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
    for (std::size_t i = 0; i < name.size();) {
        utf8proc_int32_t code = 0;
        const auto n = utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(name.size() - i), &code);
        // Stepping one byte keeps the loop moving, so every name gets a key, even where
        // folded_name_key gives nothing.
        if (n <= 0) {
            // A byte that is no UTF-8 stands for itself.
            key += name[i++];
            continue;
        }
        std::array<utf8proc_uint8_t, 4> encoded{};
        const auto length = utf8proc_encode_char(utf8proc_toupper(code), encoded.data());
        key.append(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
        i += static_cast<std::size_t>(n);
    }
    return key;
}

std::optional<std::string> folded_name_key(std::string_view name) {
    // A NUL would end the text utf8proc reads.
    if (name.find('\0') != std::string_view::npos || !code_points(name)) return std::nullopt;
    // A string_view need not end in a NUL, which the call below relies on to find the end, hence
    // the copy.
    const std::string text(name);
    // utf8proc allocates the result with malloc, so it must be released with free and not delete.
    // Folding also merges compatibility forms: the single "ﬁ" ligature becomes the two letters
    // "fi".
    const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> folded(
        utf8proc_NFKC_Casefold(reinterpret_cast<const utf8proc_uint8_t*>(text.c_str())), &std::free);
    if (!folded) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(folded.get()));
}

std::optional<std::string> same_file(std::string_view a, std::string_view b) {
    if (ascii_lower(a) == ascii_lower(b)) return "where case is not told apart";
    const std::optional<std::string> folded_a = folded_name_key(a);
    // The first test is needed because two empty optionals compare equal: without it, any two
    // names that are not UTF-8 would count as one file.
    if (folded_a && folded_a == folded_name_key(b)) return "once case and Unicode forms are folded";
    // Catches pairs the folds above keep apart, such as "a.txt" and "A.TXT.", which differ by the
    // trailing dot.
    if (windows_name_key(a) == windows_name_key(b))
        return "on Windows, which ignores case and drops trailing dots and spaces";
    return std::nullopt;
}

}  // namespace vorlax
