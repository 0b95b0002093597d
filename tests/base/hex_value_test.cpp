#include "base/hex_value.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace vorlax {
namespace {

TEST(HexValue, Reads) {
    struct Case {
        const char* text;
        std::uint64_t value;
    };
    const Case cases[] = {
        {"0x1000", 4096},
        {"0X00ff", 255},
        {"1000", 0},       // the first two characters are dropped unseen
        {"zzAbC", 0xABC},  // whatever they are
        {"0xffffffff", 0xFFFFFFFF},
        {"0x100000000", 0x100000000},         // read; refused only when stored in a word
        {"0x1ffffffffffffffff", UINT64_MAX},  // beyond 64 bits: saturates, still refused later
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_hex_value(c.text), c.value) << c.text;
}

TEST(HexValue, Refuses) {
    // Strict: no white space, no sign, no separators, nothing left over.
    for (const char* text : {"", "0", "0x", "0xg1", "0x-1", "-0x1", "0x+1", "0x 1", "0x1 ", " 0x1", "0x1_000",
                             "0x12,34", "0x1h"}) {
        EXPECT_THROW(read_hex_value(text), Error) << '"' << text << '"';
    }
}

TEST(HexValue, MessageNamesTheText) {
    try {
        read_hex_value("0xg1");
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("'0xg1'"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace vorlax
