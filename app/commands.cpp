/*
 * Ties a command to the sink its warnings go to. run_with_warnings notes the command's path in a
 * set shared by the whole process, which warning_commands hands out, and installs a callback that
 * builds the sink when the command runs.
 */
#include "commands.h"

#include <iostream>
#include <utility>

namespace vorlax {

namespace {

std::set<std::string>& registered_warning_commands() {
    static std::set<std::string> paths;
    return paths;
}

// "pack ota": the names from below the program's own.
std::string path_below_root(const CLI::App* cmd) {
    std::string path = cmd->get_name();
    // Stops before the app that has no parent, so the program's own name stays out of the path.
    for (const CLI::App* parent = cmd->get_parent(); parent && parent->get_parent();
         parent = parent->get_parent())
        path.insert(0, parent->get_name() + " ");
    return path;
}

}  // namespace

void add_strict_flag(CLI::App* cmd) {
    const std::string help =
        "Treat a warning as an error: end with exit status 2 before anything is written or sent";
    cmd->add_flag("--strict", help);
}

void run_with_warnings(CLI::App* cmd, std::function<void(Warnings&)> run) {
    // The path is read here, so the command must already hang below its group; building the tree
    // twice adds no duplicate.
    registered_warning_commands().insert(path_below_root(cmd));
    cmd->callback([cmd, run = std::move(run)] {
        // Looked up after parsing, so the flag counts wherever it was added; a command without it
        // gets a sink that is not strict.
        const CLI::Option* strict = cmd->get_option_no_throw("--strict");
        Warnings warnings(std::cerr, strict != nullptr && strict->count() > 0);
        run(warnings);
    });
}

const std::set<std::string>& warning_commands() {
    return registered_warning_commands();
}

}  // namespace vorlax
