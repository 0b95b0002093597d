/*
 * Runs the program through run_vorlax with whole argument lists and checks exit status, output and
 * error text separately.
 */
#include <gtest/gtest.h>

#include "test_support.h"

namespace vorlax {
namespace {

using test::run_vorlax;

// The whole output is compared, so a new version number has to be changed here too, and an extra
// line fails.
TEST(Cli, VersionPrintsExactlyOneLine) {
    auto r = run_vorlax({"version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Vorlax Version : 1.1.0\n");
    EXPECT_EQ(r.err, "");
}

TEST(Cli, UsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {},                                                                      // no command at all
        {"nosuch"},                                                              // unknown command
        {"bootsetting"},                                                         // group without a command
        {"bootsetting", "generate", "out.bin", "--bank1-start-address", "0x1"},  // dash form is no option
    };
    for (const auto& args : cases) {
        auto r = run_vorlax(args);
        // The first case is an empty list, on which back() would be undefined, hence the guard.
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args.back());
        // Usage text belongs on the error stream alone; output must stay empty even when the
        // command is refused.
        EXPECT_NE(r.err.find("Usage: "), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(Cli, GroupHelpShowsShortHelpTexts) {
    auto r = run_vorlax({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Bootsetting Tool"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vorlax
