#pragma once

#include <functional>
#include <set>
#include <string>

#include <CLI/CLI.hpp>

#include "base/option_text.h"
#include "base/warnings.h"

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
void add_strict_flag(CLI::App* cmd);

// Sets `run` as the callback of a command that can print a `warning: ` line
// or the default-key banner, and gives it their sink: standard error, strict
// when the command's --strict flag was given. The flag itself is added in its
// place among the options (add_strict_flag); the tests hold every command set
// up here to having it.
void run_with_warnings(CLI::App* cmd, std::function<void(Warnings&)> run);

// The paths ("pack ota") of the commands set up with run_with_warnings.
const std::set<std::string>& warning_commands();

// The options that hold a package against the boot settings record a device
// holds (inspect, ius serial-package).
inline void add_device_record_options(CLI::App* cmd, OptionText& record, bool& allow_downgrade) {
    cmd->add_option("--device_record", record,
                    "Boot settings record the device holds: each image must start where its bank starts, "
                    "at a version not below the bank's");
    cmd->add_flag("--allow_downgrade", allow_downgrade,
                  "With --device_record: let an image of a lower version than its bank's pass");
}

}  // namespace vorlax
