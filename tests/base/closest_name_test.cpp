#include "base/closest_name.h"

#include <gtest/gtest.h>

namespace vorlax {
namespace {

TEST(ClosestName, PicksTheNameMeantOrNone) {
    const std::vector<std::string> commands = {"version", "bootsetting", "pack", "keys",
                                               "test",    "ius",         "help"};
    const std::vector<std::string> pack = {"ota", "otawithsigning"};
    const std::vector<std::string> options = {"--help",         "-h",         "--app1_start_address",
                                              "--app1_version", "--app1_bin", "--app2_bin"};
    struct Case {
        const char* typed;
        const std::vector<std::string>& names;
        const char* expected;  // nullptr: nothing is close
    };
    const Case cases[] = {
        {"--app1-start-address", options, "--app1_start_address"},  // the dash/underscore twin
        {"--APP2_BIN", options, "--app2_bin"},                      // letter case
        {"--app1_st", options, "--app1_start_address"},             // a start of the name
        {"--app1", options, "--app1_bin"},                          // several start so: the nearest
        {"otasigned", pack, "otawithsigning"},                      // letters left out
        {"otawithsinging", pack, "otawithsigning"},                 // two letters swapped
        {"pakc", commands, "pack"},
        {"bootsettings", commands, "bootsetting"},  // one letter too many
        {"kes", commands, "keys"},
        {"frobnicate", commands, nullptr},
        {"zip", pack, nullptr},
        {"--verbose", options, nullptr},
        {"--", options, nullptr},  // no name at all
        {"-x", options, nullptr},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> found = closest_name(c.typed, c.names);
        if (c.expected)
            EXPECT_EQ(found, std::optional<std::string>(c.expected)) << c.typed;
        else
            EXPECT_EQ(found, std::nullopt) << c.typed << " -> " << found.value_or("");
    }
}

}  // namespace
}  // namespace vorlax
