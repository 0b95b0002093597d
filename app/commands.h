#pragma once

#include <CLI/CLI.hpp>

namespace vorlax {

// Each command group registers its commands on the tree from its own file.
void setup_version_command(CLI::App& cli);
void setup_bootsetting_commands(CLI::App& cli);
void setup_pack_commands(CLI::App& cli);
void setup_keys_commands(CLI::App& cli);
void setup_test_command(CLI::App& cli);
void setup_ius_commands(CLI::App& cli);
void setup_inspect_command(CLI::App& cli);

// The --strict flag of a command whose warnings all come before it writes or
// sends anything.
inline void add_strict_flag(CLI::App* cmd, bool& strict) {
    cmd->add_flag("--strict", strict,
                  "Treat a warning as an error: end with exit status 2 before anything is written or sent");
}

}  // namespace vorlax
