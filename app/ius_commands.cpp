#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

#include "commands.h"
#include "image_facts.h"
#include "ius_serial.h"
#include "progress_bar.h"

namespace vorlax {

namespace {

struct SerialOptions {
    std::string app_bin;
    std::string app_start_address;
    std::string app_version;
    std::string serial_port;
};

void serial(const SerialOptions& o) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point begin = Clock::now();

    // A missing image fails here, before the port is opened.
    std::optional<ProgressBar> bar;
    bar.emplace("Serial Image Update In Progress", image_size(o.app_bin), std::cout,
                ProgressBar::stdout_columns());
    auto callback_progress = [&bar](std::uint64_t progress) {
        if (bar) bar->advance(progress);
    };
    auto callback_notice = [&bar](std::string_view text) {
        if (bar) bar->note(text);
    };

    IUS_SERIAL ius(o.serial_port, callback_progress, callback_notice);
    ius.start(o.app_bin, o.app_start_address, o.app_version);

    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    bar->finish();
    char line[96];
    std::snprintf(line, sizeof line, "\r\n %llu bytes Image Update Complete in %.2fs",
                  static_cast<unsigned long long>(image_size(o.app_bin)), seconds);
    std::cout << line << std::endl;
}

}  // namespace

void setup_ius_commands(CLI::App& cli) {
    CLI::App* group = cli.add_subcommand("ius", "Image Update Service");
    group->require_subcommand(1);

    auto s = std::make_shared<SerialOptions>();
    CLI::App* cmd = group->add_subcommand("serial", "Serial update");
    cmd->add_option("app_bin", s->app_bin, "Application image file to write into the device")->required();
    cmd->add_option("--app_start_address", s->app_start_address,
                    "Start address of the image, hex value (e.g. 0x00010000)")
        ->required();
    cmd->add_option("--app_version", s->app_version, "Version of the image, hex value (e.g. 0x00000100)")
        ->required();
    cmd->add_option("--serial_port", s->serial_port, "Serial port of the device, e.g. /dev/ttyUSB0 or COM3")
        ->required();
    cmd->callback([s] { serial(*s); });
}

}  // namespace vorlax
