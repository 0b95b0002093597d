#include <iostream>
#include <memory>

#include "base/warnings.h"
#include "commands.h"
#include "console/progress_bar.h"
#include "serial/serial_update.h"

namespace vorlax {

void setup_ius_commands(CLI::App& cli) {
    CLI::App* group = cli.add_subcommand("ius", "Image Update Service");
    group->require_subcommand(1);

    auto s = std::make_shared<SerialUpdateTexts>();
    CLI::App* cmd = group->add_subcommand("serial", "Serial update");
    cmd->add_option("app_bin", s->app_bin, "Application image file to write into the device")->required();
    cmd->add_option("--app_start_address", s->app_start_address,
                    "Start address of the image, hex value (e.g. 0x00010000)")
        ->required();
    cmd->add_option("--app_version", s->app_version, "Version of the image, hex value (e.g. 0x00000100)")
        ->required();
    cmd->add_option("--serial_port", s->serial_port, "Serial port of the device, e.g. /dev/ttyUSB0 or COM3")
        ->required();
    cmd->callback([s] {
        Warnings warnings(std::cerr);
        run_serial_update(*s, std::cout, ProgressBar::stdout_columns(), warnings);
    });
}

}  // namespace vorlax
