#pragma once

#include <memory>

#include <CLI/CLI.hpp>

namespace vorlax {

// The whole command tree, as the entry point runs it.
std::unique_ptr<CLI::App> make_cli();

// Parses `argv`, runs the one command it names and returns the exit status.
// This is the only place where failures are caught and reported.
int run_cli(int argc, char** argv);

}  // namespace vorlax
