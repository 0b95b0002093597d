#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "commands.h"
#include "support/command_tree.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

using test::run_vorlax;

// A command that is given a warnings sink can print a `warning: ` line (or
// the default-key banner), and --strict is the promise that such a line ends
// the run: each one of them in the tree takes it, as a flag.
TEST(Cli, EveryCommandThatCanWarnTakesStrict) {
    const std::vector<test::TreeCommand> tree = test::command_tree();
    std::size_t warning = 0;
    for (const test::TreeCommand& command : tree) {
        if (!warning_commands().contains(command.path)) continue;
        ++warning;
        EXPECT_NE(std::find(command.flags.begin(), command.flags.end(), "--strict"), command.flags.end())
            << command.path << " can warn and takes no --strict flag";
    }
    EXPECT_GT(warning, 0U) << "no command of the tree is known to warn";
}

// A line whose first word names a group is parsed by a tree of that group and
// the version command alone: each group must be there as the whole tree has
// it, and any other first word (help included) must get the whole tree.
TEST(Cli, TreeOfOneGroupHoldsThatGroupAsTheWholeTreeDoes) {
    const std::vector<test::TreeCommand> whole = test::command_tree();
    const auto below = [](const std::vector<test::TreeCommand>& tree, const std::string& group) {
        std::vector<test::TreeCommand> part;
        std::copy_if(tree.begin(), tree.end(), std::back_inserter(part),
                     [&group](const test::TreeCommand& c) {
                         return c.path == group || c.path.starts_with(group + " ");
                     });
        return part;
    };
    for (const std::string& group : whole.front().subcommands) {
        SCOPED_TRACE(group);
        const std::vector<test::TreeCommand> tree = test::command_tree(group);
        if (group == "help") {
            EXPECT_EQ(tree, whole);
            continue;
        }
        const std::vector<std::string> roots = group == "version"
                                                   ? std::vector<std::string>{"version"}
                                                   : std::vector<std::string>{"version", group};
        EXPECT_EQ(tree.front().subcommands, roots);
        EXPECT_EQ(tree.front().names, whole.front().names);
        EXPECT_EQ(below(tree, group), below(whole, group));
        EXPECT_EQ(below(tree, "version"), below(whole, "version"));
    }
    for (const char* word : {"", "-V", "--help", "packs", "Pack"})
        EXPECT_EQ(test::command_tree(word), whole) << "'" << word << "'";
}

TEST(Cli, VersionPrintsExactlyOneLine) {
    for (const char* form : {"version", "--version", "-V"}) {
        auto r = run_vorlax({form});
        EXPECT_EQ(r.status, 0) << form;
        EXPECT_EQ(r.out, "Vorlax Version : 1.1.0\n") << form;
        EXPECT_EQ(r.err, "") << form;
    }
}

TEST(Cli, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string usage;    // the usage line of the command reached
        std::string message;  // the line between it and the hint
    };
    const std::string top = "Usage: vorlax [OPTIONS] SUBCOMMAND";
    const std::string pack_ota = "Usage: vorlax pack ota [OPTIONS] ota_zip";
    const std::string help = "Usage: vorlax help [OPTIONS] [command...]";
    const std::vector<std::string> app1 = {"--app1_start_address", "0x1",  "--app1_version", "0x1",
                                           "--app1_bin",           "a.bin"};
    const auto with_app1 = [&app1](std::vector<std::string> args) {
        args.insert(args.end(), app1.begin(), app1.end());
        return args;
    };
    const Case cases[] = {
        // The unknown word is named, with the closest existing name where one is close.
        {{"frobnicate"}, top, "unknown command 'frobnicate'"},
        {{"vers"}, top, "unknown command 'vers'; did you mean 'version'?"},  // a name it starts
        {{"pack", "otasigned"},
         "Usage: vorlax pack [OPTIONS] SUBCOMMAND",
         "unknown command 'otasigned' in 'pack'; did you mean 'otawithsigning'?"},  // letters left out
        {{"pack", "zip", "firmware"},
         "Usage: vorlax pack [OPTIONS] SUBCOMMAND",
         "unknown command 'zip' in 'pack'"},
        {{"keys", "generate_public_key", "pub"},
         "Usage: vorlax keys [OPTIONS] SUBCOMMAND",
         "unknown command 'generate_public_key' in 'keys'; did you mean 'generate-public-key'?"},  // the twin
        {{"--frob"}, top, "unknown option '--frob'"},
        // Named before the "is required" it causes.
        {{"pack", "ota", "out", "--app1-start-address", "0x10000"},
         pack_ota,
         "unknown option '--app1-start-address'; did you mean '--app1_start_address'?"},
        // Its value is left over as an argument, after the option or in the package name's place.
        {with_app1({"pack", "ota", "out", "--app2-bin", "app2.bin"}), pack_ota,
         "unknown option '--app2-bin'; did you mean '--app2_bin'?"},
        {with_app1({"pack", "ota", "--app2-bin", "app2.bin", "out"}), pack_ota,
         "unknown option '--app2-bin'; did you mean '--app2_bin'?"},
        {{"pack", "ota", "out", "--app1_version=0x1", "--App1_Bin=a.bin"},
         pack_ota,
         "unknown option '--App1_Bin'; did you mean '--app1_bin'?"},  // letter case
        {{"version", "--verbose"}, "Usage: vorlax version [OPTIONS]", "unknown option '--verbose'"},
        {{"help", "frobnicate"}, help, "unknown command 'frobnicate'"},
        {{"help", "pack", "otasigned"},
         help,
         "unknown command 'otasigned' in 'pack'; did you mean 'otawithsigning'?"},
        {{"help", "pack", "ota", "more"}, help, "unknown command 'more' in 'pack ota'"},
        // Not an unknown word: CLI11's own message stays.
        {{}, top, "A subcommand is required"},
        {{"bootsetting"}, "Usage: vorlax bootsetting [OPTIONS] SUBCOMMAND", "A subcommand is required"},
        {{"version", "extra"},
         "Usage: vorlax version [OPTIONS]",
         "The following argument was not expected: extra"},
        {{"pack", "ota", "out", "--app1_start_address", "0x1"}, pack_ota, "--app1_version is required"},
    };
    for (const Case& c : cases) {
        auto r = run_vorlax(c.args);
        const std::string shown = c.args.empty() ? "(nothing)" : c.args.back();
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.err, c.usage + "\n" + c.message + "\nRun with --help for more information.\n") << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
}

TEST(Cli, HelpCommandPrintsTheHelpPages) {
    for (const std::vector<std::string>& path :
         std::vector<std::vector<std::string>>{{}, {"pack"}, {"pack", "ota"}, {"ius", "serial"}, {"help"}}) {
        std::vector<std::string> help = {"help"};
        help.insert(help.end(), path.begin(), path.end());
        std::vector<std::string> flag = path;
        flag.emplace_back("--help");
        auto by_command = run_vorlax(help);
        auto by_flag = run_vorlax(flag);
        EXPECT_EQ(by_command.status, 0);
        EXPECT_EQ(by_command.out, by_flag.out) << help.back();
        EXPECT_EQ(by_command.err, "");
        EXPECT_NE(by_command.out.find("Usage: vorlax"), std::string::npos) << by_command.out;
    }
}

TEST(Cli, TopLevelHelpListsHelpAndVersion) {
    auto r = run_vorlax({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Bootsetting Tool"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  -V,--version                Print the version line and exit\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find("\n  help                        Print the help page of a group or command: help [GROUP "
                   "[COMMAND]]\n"),
        std::string::npos)
        << r.out;
    // Only the top level has the version flag.
    EXPECT_EQ(run_vorlax({"pack", "--help"}).out.find("--version"), std::string::npos);
}

}  // namespace
}  // namespace vorlax
