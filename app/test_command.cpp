/*
 * Makes Signing's test a subcommand printing to stdout.
 */
#include <iostream>

#include "commands.h"
#include "keys/signing.h"

namespace vorlax {

// The key setting is read only when `test` runs.
void setup_test_command(CLI::App& cli) {
    cli.add_subcommand("test")->callback([] { Signing(default_key_setting()).test(std::cout); });
}

}  // namespace vorlax
