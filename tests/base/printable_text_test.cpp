#include "base/printable_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vorlax {
namespace {

TEST(PrintableText, EscapesWhatATerminalWouldActOn) {
    const std::pair<std::string, std::string> cases[] = {
        {"app.bin", "app.bin"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"tab\there\n", "tab\\x09here\\x0a"},
        {"back\\slash", "back\\\\slash"},
        {"\x7f", "\\x7f"},
        {"pr\xc3\xbc"
         "fung \xe2\x82\xac \xf0\x9f\x94\x91",
         "pr\xc3\xbc"
         "fung \xe2\x82\xac \xf0\x9f\x94\x91"},       // ü, €, a 4-byte emoji
        {"\xc2\x9b", "\\xc2\\x9b"},                   // C1 control CSI
        {"\xff\xfe", "\\xff\\xfe"},                   // never UTF-8
        {"\xc0\xaf", "\\xc0\\xaf"},                   // overlong '/'
        {"\xed\xa0\x80", R"(\xed\xa0\x80)"},          // a surrogate
        {"\xe2\x82", "\\xe2\\x82"},                   // cut short
        {"\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},  // past U+10FFFF
        // Bidirectional controls, which show the name in another order:
        // U+202E (then "nib.exe" shows as "exe.bin"), U+061C, U+200E,
        // U+2066; U+200B and U+2070 beside them are no controls.
        // NOLINTNEXTLINE(misc-misleading-bidirectional): the control is the case under test
        {"\xe2\x80\xaenib.exe", R"(\xe2\x80\xaenib.exe)"},
        // NOLINTNEXTLINE(misc-misleading-bidirectional): the control is the case under test
        {"a\xd8\x9c\xe2\x80\x8e\xe2\x81\xa6", R"(a\xd8\x9c\xe2\x80\x8e\xe2\x81\xa6)"},
        {"\xe2\x80\x8b\xe2\x81\xb0", "\xe2\x80\x8b\xe2\x81\xb0"},
    };
    for (const auto& [bytes, shown] : cases)
        EXPECT_EQ(printable_text(bytes), shown) << shown;
}

// A path is shown as the user gave it: its backslashes stay single, its
// control bytes are escaped all the same.
TEST(PrintableText, PathsKeepTheirBackslashes) {
    const std::pair<std::string, std::string> cases[] = {
        {R"(ota\signed.zip)", R"(ota\signed.zip)"},
        {R"(C:\fw\)", R"(C:\fw\)"},
        {R"(\\server\a)"
         "\n"
         "b.zip",
         R"(\\server\a\x0ab.zip)"},
        {"pr\xc3\xbc\\\xff.zip", "pr\xc3\xbc\\\\xff.zip"},
    };
    for (const auto& [path, shown] : cases)
        EXPECT_EQ(printable_path(path), shown) << shown;
}

}  // namespace
}  // namespace vorlax
