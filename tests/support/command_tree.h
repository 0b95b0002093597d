#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorlax::test {

// One command or group of the command tree as the entry point builds it, for
// the tests that hold the manual page and the shell completions to the tree.
struct TreeCommand {
    std::string path;                      // "pack ota"; "" is vorlax itself
    std::vector<std::string> subcommands;  // a group's commands
    std::vector<std::string> names;        // every option name: "-h", "--help", "--app1_bin"
    std::vector<std::string> long_names;   // "--help", "--app1_bin"
    std::vector<std::string> flags;        // the long names that take no value
    std::vector<std::string> positionals;  // "ota_zip"

    bool operator==(const TreeCommand&) const = default;
};

// Every command and group of `make_cli()`, vorlax itself first.
std::vector<TreeCommand> command_tree();
// The same of `make_cli(group)`, the tree a line starting with `group` is parsed by.
std::vector<TreeCommand> command_tree(std::string_view group);

}  // namespace vorlax::test
