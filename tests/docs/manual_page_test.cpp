#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "exit_status.h"
#include "support/command_tree.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

using test::TreeCommand;

// A manual page as scdoc renders it, split at its .SH and .SS headings. Font
// escapes and the zero-width "\&" are dropped, so the lines read as the text
// a reader sees.
class ManualPage {
public:
    explicit ManualPage(const std::string& path) {
        std::istringstream roff(test::read_text(path));
        std::string line;
        std::string heading;
        while (std::getline(roff, line)) {
            line = std::regex_replace(line, std::regex(R"(\\f[BIRP]|\\&)"), "");
            line = std::regex_replace(line, std::regex(R"(\\\\)"), "\\");
            if (line.starts_with(".SH ") || line.starts_with(".SS ")) {
                heading = line.substr(4);
                headings_.push_back(heading);
            }
            sections_[heading].push_back(line);
        }
    }

    const std::vector<std::string>& headings() const { return headings_; }
    bool has(const std::string& heading) const { return sections_.contains(heading); }

    std::string text(const std::string& heading) const {
        std::string all;
        for (const std::string& line : lines(heading))
            all += line + "\n";
        return all;
    }

    // The option names a section defines: the terms of its definition lists,
    // which scdoc writes as a line followed by an indented block.
    std::set<std::string> defined_options(const std::string& heading) const {
        const std::vector<std::string>& section = lines(heading);
        static const std::regex option_name(R"((?:^|[^A-Za-z0-9_-])(--?[A-Za-z][A-Za-z0-9_-]*))");
        std::set<std::string> names;
        for (std::size_t i = 0; i + 1 < section.size(); ++i) {
            if (section[i + 1] != ".RS 4") continue;
            for (std::sregex_iterator it(section[i].begin(), section[i].end(), option_name), end; it != end;
                 ++it)
                names.insert((*it)[1]);
        }
        return names;
    }

    // The plain words a section defines (the terms that are not options).
    std::set<std::string> defined_terms(const std::string& heading) const {
        const std::vector<std::string>& section = lines(heading);
        std::set<std::string> terms;
        for (std::size_t i = 0; i + 1 < section.size(); ++i)
            if (section[i + 1] == ".RS 4") terms.insert(section[i]);
        return terms;
    }

private:
    const std::vector<std::string>& lines(const std::string& heading) const {
        static const std::vector<std::string> none;
        const auto found = sections_.find(heading);
        return found == sections_.end() ? none : found->second;
    }

    std::vector<std::string> headings_;
    std::map<std::string, std::vector<std::string>> sections_;
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Whether `text` holds `name` as a whole word: "--bank1_bin" is not found in
// "--bank1_bin_x", nor "ota_zip" in "my_ota_zip".
bool has_name(const std::string& text, const std::string& name) {
    const auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const bool starts = at == 0 || (!word_char(text[at - 1]) && text[at - 1] != '-');
        const std::size_t after = at + name.size();
        if (starts && (after == text.size() || !word_char(text[after]))) return true;
    }
    return false;
}

const std::string VORLAX_PAGE = std::string(VORLAX_MANUAL_DIR) + "/vorlax.1";

// Each command has a section of its own headed "vorlax <command>", naming
// every option and argument the tree gives it (every command's --help is
// described once, under OPTIONS), and defining no option the command lacks.
TEST(ManualPage, EachCommandHasASectionWithEveryOptionAndArgument) {
    const ManualPage page(VORLAX_PAGE);
    for (const TreeCommand& command : test::command_tree()) {
        if (command.path.empty() || !command.subcommands.empty()) continue;
        const std::string heading = "vorlax " + command.path;
        if (!page.has(heading)) {
            ADD_FAILURE() << "vorlax.1 has no section \"" << heading << "\"";
            continue;
        }
        const std::string text = page.text(heading);
        for (const std::string& name : command.long_names)
            EXPECT_TRUE(name == "--help" || has_name(text, name)) << heading << " does not name " << name;
        for (const std::string& positional : command.positionals)
            EXPECT_TRUE(has_name(lower(text), lower(positional)))
                << heading << " does not name " << positional;
        for (const std::string& defined : page.defined_options(heading)) {
            const bool known =
                std::find(command.names.begin(), command.names.end(), defined) != command.names.end();
            EXPECT_TRUE(known) << heading << " describes " << defined << ", which the command does not have";
        }
    }
}

TEST(ManualPage, OptionsSectionDescribesTheTopLevelOptions) {
    const ManualPage page(VORLAX_PAGE);
    const TreeCommand root = test::command_tree().front();
    const std::set<std::string> defined = page.defined_options("OPTIONS");
    for (const std::string& name : root.names)
        EXPECT_TRUE(defined.contains(name)) << "OPTIONS does not describe " << name;
    for (const std::string& name : defined) {
        const bool in_tree = std::find(root.names.begin(), root.names.end(), name) != root.names.end();
        EXPECT_TRUE(in_tree) << "OPTIONS describes " << name << ", which vorlax lacks";
    }
}

// No section is left for a command the tree does not have.
TEST(ManualPage, SectionsNameOnlyCommandsOfTheTree) {
    const ManualPage page(VORLAX_PAGE);
    std::set<std::string> commands;
    for (const TreeCommand& command : test::command_tree())
        if (!command.path.empty() && command.subcommands.empty()) commands.insert("vorlax " + command.path);
    for (const std::string& heading : page.headings()) {
        if (!heading.starts_with("vorlax ")) continue;
        EXPECT_TRUE(commands.contains(heading))
            << "vorlax.1 has a section \"" << heading << "\" for a command the tree lacks";
    }
}

TEST(ManualPage, ExitStatusSectionListsTheExitStatuses) {
    const ManualPage page(VORLAX_PAGE);
    const std::set<std::string> expected = {std::to_string(EXIT_OK), std::to_string(EXIT_FAILURE_RUN),
                                            std::to_string(EXIT_USAGE)};
    EXPECT_EQ(page.defined_terms("EXIT STATUS"), expected);
}

#ifndef _WIN32  // the emulator is a Linux program
// The emulator builds its options inside its main(), so its page is held to
// its help page: the same option names, no more and no fewer.
TEST(ManualPage, EmulatorPageDescribesTheOptionsOfItsHelp) {
    const test::RunResult help = test::run_program(VORLAX_EMULATOR_BINARY, {"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    std::set<std::string> options;
    static const std::regex option_line(R"(^ +(-h,)?(--[a-z_]+))");
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, option_line)) continue;
        if (m[1].matched) options.insert("-h");
        options.insert(m[2]);
    }
    ASSERT_GT(options.size(), 10U) << help.out;
    const ManualPage page(std::string(VORLAX_MANUAL_DIR) + "/vorlax-device-emulator.1");
    EXPECT_EQ(page.defined_options("OPTIONS"), options);
}
#endif

}  // namespace
}  // namespace vorlax
