#include <iostream>

#include "commands.h"
#include "version.h"

namespace vorlax {

void setup_version_command(CLI::App& cli) {
    cli.add_subcommand("version")->callback([] { std::cout << "Vorlax Version : " << VERSION << '\n'; });
}

}  // namespace vorlax
