/*
 * Tests finding serial ports by wildcard in two steps: first the text comparison alone, then the
 * search that applies patterns to a folder and to a list of ports. Each row of the text table runs
 * as a test of its own, so a new matching rule needs just a new row. The search test builds its
 * folder from symlinks to standard Linux devices, so it needs no serial hardware.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "serial/port_patterns.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

struct PatternCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold just
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    const char* pattern;
    const char* text;
    bool matches;
};

class PortPatternsMatch : public ::testing::TestWithParam<PatternCase> {};

TEST_P(PortPatternsMatch, MatchesTheWholeText) {
    EXPECT_EQ(pattern_matches(GetParam().pattern, GetParam().text), GetParam().matches);
}

// In star_then_tail the star has to take "usb-a-if00"; stopping at the first "-if00" would leave
// the second one unmatched. In many_stars_no_blowup the text has no b, so a matcher that retries
// every split among the stars would go through them all before answering false.
INSTANTIATE_TEST_SUITE_P(Serial, PortPatternsMatch,
                         ::testing::Values(PatternCase{"plain", "/dev/ttyUSB0", "/dev/ttyUSB0", true},
                                           PatternCase{"plain_prefix_only", "/dev/ttyUSB", "/dev/ttyUSB0",
                                                       false},
                                           PatternCase{"star", "/dev/serial/by-id/usb-ACME_*",
                                                       "/dev/serial/by-id/usb-ACME_1-if00", true},
                                           PatternCase{"star_other_vendor", "/dev/serial/by-id/usb-ACME_*",
                                                       "/dev/serial/by-id/usb-FTDI_1", false},
                                           PatternCase{"star_empty", "COM*", "COM", true},
                                           PatternCase{"star_then_tail", "*-if00", "usb-a-if00-if00", true},
                                           PatternCase{"star_tail_missing", "*-if00", "usb-a-if01", false},
                                           PatternCase{"question", "COM?", "COM3", true},
                                           PatternCase{"question_needs_one", "COM?", "COM", false},
                                           PatternCase{"set", "ttyUSB[0-3]", "ttyUSB2", true},
                                           PatternCase{"set_outside", "ttyUSB[0-3]", "ttyUSB7", false},
                                           PatternCase{"negated_set", "ttyUSB[!0]", "ttyUSB0", false},
                                           PatternCase{"unclosed_set_is_plain", "tty[", "tty[", true},
                                           PatternCase{"escaped_star", "a\\*", "a*", true},
                                           PatternCase{"escaped_star_is_no_wildcard", "a\\*", "ab", false},
                                           PatternCase{"many_stars_no_blowup", "*a*a*a*a*a*a*a*b",
                                                       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false}),
                         [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32  // links to the character devices of /dev
// Paths are matched in the pattern's folder, character devices only, and a
// device reached by two matching names is found once, under the first.
TEST(PortPatterns, FindsEachDeviceOnceInThePatternsFolder) {
    test::TempDir dir;
    // Made before board-a, though both lead to /dev/null, so that order of creation alone does not
    // explain board-a being the name kept.
    std::filesystem::create_symlink("/dev/null", dir / "board-b");
    std::filesystem::create_symlink("/dev/null", dir / "board-a");
    std::filesystem::create_symlink("/dev/zero", dir / "board-c");
    // Fits the pattern but is a regular file, while "other" below is a device whose name does not
    // fit: each breaks one condition.
    test::write_text(dir / "board-file", "not a device");
    std::filesystem::create_symlink("/dev/full", dir / "other");
    const std::vector<MatchedPort> found = matching_ports({dir / "board-*"}, {});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, dir / "board-a");
    EXPECT_EQ(found[1].name, dir / "board-c");

    // The ports listed match by name and by their by-id link, once each.
    SerialPortEntry listed;
    listed.name = "/dev/null";
    listed.by_id = dir / "board-a";
    // The first pattern fits the listed name, the second its by_id and also the link in the
    // folder; all lead to /dev/null, so one result remains.
    const std::vector<MatchedPort> both = matching_ports({"/dev/nu*", dir / "board-a"}, {listed});
    ASSERT_EQ(both.size(), 1u);
}
#endif

}  // namespace
}  // namespace vorlax
