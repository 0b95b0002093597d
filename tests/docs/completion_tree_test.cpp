#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/command_tree.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

using test::TreeCommand;
using Offered = std::set<std::string>;

// One shell's completion file and the test script that drives it.
struct Shell {
    const char* name;
    const char* driver;      // tests/<driver>, run with --lines
    const char* completion;  // docs/completion/<completion>
};

// Completes each command line with the shell's real completion and returns
// what each one offers.
std::vector<Offered> complete(const Shell& shell, const std::vector<std::string>& lines) {
    std::string input;
    for (const std::string& line : lines)
        input += line + "\n";
    const std::string source = VORLAX_SOURCE_DIR;
    const test::RunResult run =
        test::run_program(source + "/tests/docs/" + shell.driver,
                          {source + "/docs/completion/" + shell.completion, "--lines"}, ".", input);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<Offered> offered(1);
    std::istringstream out(run.out);
    for (std::string word; std::getline(out, word);) {
        if (word == "=====")
            offered.emplace_back();
        else
            offered.back().insert(word);
    }
    offered.pop_back();
    EXPECT_EQ(offered.size(), lines.size()) << run.out << run.err;
    offered.resize(lines.size());
    return offered;
}

// What completing `line` must offer.
struct Case {
    std::string line;
    Offered expected;
};

std::vector<Case> cases_from_tree() {
    std::vector<Case> cases;
    for (const TreeCommand& command : test::command_tree()) {
        const std::string line = command.path.empty() ? "vorlax " : "vorlax " + command.path + " ";
        const Offered options(command.long_names.begin(), command.long_names.end());
        if (!command.subcommands.empty())
            cases.push_back({line, Offered(command.subcommands.begin(), command.subcommands.end())});
        cases.push_back({line + "--", options});
        if (!command.subcommands.empty()) continue;
        // After a flag come options again, minus that one; after any other
        // option comes its value, never an option.
        for (const std::string& name : command.long_names) {
            if (name == "--help") continue;
            const bool flag =
                std::find(command.flags.begin(), command.flags.end(), name) != command.flags.end();
            Offered after = flag ? options : Offered{};
            after.erase(name);
            cases.push_back({line + name + " --", after});
        }
    }
    return cases;
}

void PrintTo(const Shell& shell, std::ostream* out) {
    *out << shell.name;
}

class CompletionTree : public testing::TestWithParam<Shell> {};

// Every command, group and option of the tree is offered where it belongs,
// and nothing else: a new option or command fails here until the completion
// offers it.
TEST_P(CompletionTree, OffersWhatTheTreeHas) {
    const std::vector<Case> cases = cases_from_tree();
    std::vector<std::string> lines;
    lines.reserve(cases.size());
    for (const Case& c : cases)
        lines.push_back(c.line);
    const std::vector<Offered> offered = complete(GetParam(), lines);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(offered[i], cases[i].expected) << GetParam().name << ": '" << cases[i].line << "'";
    }
}

INSTANTIATE_TEST_SUITE_P(Shells, CompletionTree,
                         testing::Values(Shell{"bash", "completion_test.sh", "vorlax.bash"},
                                         Shell{"zsh", "zsh_completion_test.zsh", "_vorlax"}),
                         [](const testing::TestParamInfo<Shell>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vorlax
