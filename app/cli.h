#pragma once

#include <memory>
#include <string_view>

#include <CLI/CLI.hpp>

namespace vorlax {

// The whole command tree, as the entry point runs it.
std::unique_ptr<CLI::App> make_cli();

// The tree a command line whose first word is `group` needs to run: the root
// with the version command and that one group, when `group` names one (help
// excepted, which shows every group); otherwise the whole tree. Building one
// group rather than all is most of what a short command costs after the
// program has loaded.
std::unique_ptr<CLI::App> make_cli(std::string_view group);

// Parses `argv`, runs the one command it names and returns the exit status.
// This is the only place where failures are caught and reported.
int run_cli(int argc, char** argv);

}  // namespace vorlax
