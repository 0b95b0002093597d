#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlax {

// The rule for an entry's name: a portable file name, which every platform's
// extractor writes as one file of exactly that name. Windows' rules are the
// strictest ("Naming Files, Paths, and Namespaces" in Microsoft's Win32
// documentation), so they set most of it.

// The rules of a portable name, each a reason some platform would write
// another file than the name says, or none.
enum class NameRule {
    text,        // UTF-8 of printable characters: no C0 or C1 control
    bidi,        // no bidirectional control, which shows the name reordered
    character,   // none of < > : " / \ | ? *
    trailing,    // no trailing dot or space, which Windows drops
    device,      // no device name of Windows, with any extension
    short_name,  // no '~' before a digit, the form of an 8.3 short name
};

struct NameFault {
    NameRule rule;
    std::string text;  // a phrase that follows the name: "ends in a dot, which Windows drops"
};

// The first rule that `name`, an entry's stored bytes, breaks, or nothing
// when it is a portable file name.
std::optional<NameFault> portable_name_fault(std::string_view name);

// The name as Windows compares file names: trailing dots and spaces dropped,
// every character upper-cased on its own (as NTFS's upcase table does). Two
// names with one key are one file there.
std::string windows_name_key(std::string_view name);

// The name in Unicode's NFKC form with case folded: two names with one key
// are one file to a case-insensitive or normalizing file system. Nothing for
// bytes that are not UTF-8.
std::optional<std::string> folded_name_key(std::string_view name);

// How the names `a` and `b` would land on one file (a phrase that follows
// "one file"), or nothing when no platform's comparison takes them for one.
std::optional<std::string> same_file(std::string_view a, std::string_view b);

}  // namespace vorlax
