/*
 * Pins the exact text of the banner and hex dump, first as returned strings and then as printed to
 * a stream from a file.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/test_support.h"

namespace vorlax {
namespace {

TEST(Console, Banner) {
    EXPECT_EQ(banner("config.txt"), "========================config.txt=============================");
}

TEST(Console, HexDumpLayout) {
    // Eighteen bytes make one full row of 16 and a row of two, whose padding keeps the text column
    // aligned. Unprintable bytes such as 0xb9 show as a dot.
    std::vector<std::uint8_t> data = {0xb9, 0x39, 0x33, 0x6c, 0xff, 0xff, 0xff, 0xff, 0x00,
                                      0x10, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 'a',  'b'};
    EXPECT_EQ(hex_dump(data),
              "00000000  b9 39 33 6c ff ff ff ff  00 10 00 00 03 00 00 00  |.93l............|\n"
              "00000010  61 62                                             |ab|\n");
    // No bytes give no row at all, not even an offset.
    EXPECT_EQ(hex_dump({}), "");
}

// The dump shows the file as it is on disk, on the stream it is given.
TEST(Console, PrintsBannerAndFileDumpToTheGivenStream) {
    test::TempDir dir;
    test::write_text(dir / "f", "0123456789abcdefX");
    std::ostringstream out;
    print_banner(out, "f");
    print_file_dump(out, dir / "f");
    // print_banner ends the line that banner() leaves open.
    EXPECT_EQ(out.str(),
              banner("f") + "\n" +
                  "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
                  "00000010  58                                                |X|\n");
}

}  // namespace
}  // namespace vorlax
