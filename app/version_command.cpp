#include <iostream>
#include <string>

#include "base/version.h"
#include "commands.h"

namespace vorlax {

// `vorlax version`, and `--version`/`-V` as other programs have it: one line.
void setup_version_command(CLI::App& cli) {
    static const std::string line = std::string("Vorlax Version : ") + VERSION;
    cli.add_subcommand("version")->callback([] { std::cout << line << '\n'; });
    cli.set_version_flag("-V,--version", line, "Print the version line and exit");
}

}  // namespace vorlax
