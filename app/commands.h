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

}  // namespace vorlax
