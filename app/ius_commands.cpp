/*
 * Registers the ius group: serial sends an image file, serial-package sends an image out of an OTA
 * package, and ports lists the host's serial ports. The two update commands share their run
 * options through RunOptions and add_run_options, each with its own instance. After parsing, the
 * callback turns those into SerialRunOptions with read() and starts the update with a warning
 * sink, whereas ports has a plain callback and takes no --strict.
 */
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/warnings.h"
#include "commands.h"
#include "console/progress_bar.h"
#include "serial/serial_ports.h"
#include "serial/serial_update.h"

namespace vorlax {

namespace {

struct SerialOptions {
    SerialUpdateTexts texts;
};

// The options both update commands share beside the image.
struct RunOptions {
    // Port names, or patterns when watch is set; the words are kept as typed.
    std::vector<std::string> ports;
    std::string report;
    // Stays "text" when --progress is not given, which read() maps to the text form.
    std::string progress = "text";
    bool watch = false;
    // Empty when --count is absent, which keeps "no limit given" apart from a number.
    std::optional<std::size_t> count;

    // Must be called after parsing, as it copies the fields as they stand. A progress value other
    // than "json" becomes text, which is sound because the option's check admits just those two
    // words.
    SerialRunOptions read() const {
        // The device's own waits and pause, whatever the command line says.
        return {ports, report, progress == "json" ? ProgressForm::json : ProgressForm::text,
                watch, count,  SerialTiming{}};
    }
};

// CLI11 keeps references to the fields of r, so the caller must keep it alive until the command
// has run; both callers capture its shared pointer in their callbacks.
void add_run_options(CLI::App* cmd, RunOptions& r) {
    // A vector option would otherwise take several words in a row. With extra arguments off,
    // "--serial_port COM3 app.bin" takes COM3 and leaves app.bin for the positional argument;
    // TakeAll then gathers the values of repeated options, so "--serial_port COM3 --serial_port
    // COM4" gives two ports.
    cmd->add_option("--serial_port", r.ports,
                    "Serial port of the device, e.g. /dev/ttyUSB0 or COM3; given more than once, "
                    "every device is updated at the same time")
        ->required()
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    cmd->add_option("--report", r.report, "Append one JSON line per device to this file as each update ends");
    cmd->add_option("--progress", r.progress,
                    "Progress on standard output: text (the bar or plain lines) or json (one event per line)")
        ->check(CLI::IsMember({"text", "json"}));
    CLI::Option* watch = cmd->add_flag(
        "--watch", r.watch,
        "Wait for ports to appear and update each new device once; each --serial_port is then a quoted "
        "pattern (such as '/dev/serial/by-id/usb-ACME_*' or 'COM*')");
    // Zero and negative counts are refused while parsing, and so is --count without --watch.
    cmd->add_option("--count", r.count,
                    "With --watch: end once this many devices have been updated or failed")
        ->check(CLI::PositiveNumber)
        ->needs(watch);
}

}  // namespace

void setup_ius_commands(CLI::App& cli) {
    CLI::App* group = cli.add_subcommand("ius", "Image Update Service");
    group->require_subcommand(1);

    auto o = std::make_shared<SerialOptions>();
    // A shorthand for this function; the callback captures o, which owns the texts.
    SerialUpdateTexts* s = &o->texts;
    CLI::App* cmd = group->add_subcommand("serial", "Serial update");
    cmd->add_option("app_bin", s->app_bin,
                    "Application image file to write into the device: a .bin, or an ELF, Intel HEX or "
                    "S-record file, whose flat image must load at --app_start_address")
        ->required();
    cmd->add_option("--app_start_address", s->app_start_address,
                    "Start address of the image, hex value (e.g. 0x00010000)")
        ->required();
    cmd->add_option("--app_version", s->app_version, "Version of the image, hex value (e.g. 0x00000100)")
        ->required();
    auto r = std::make_shared<RunOptions>();
    add_run_options(cmd, *r);
    add_strict_flag(cmd);
    run_with_warnings(cmd, [o, r](Warnings& warnings) {
        // The width of standard output is asked for when the command runs, not when the tree is
        // built.
        run_serial_update(o->texts, r->read(), std::cout, std::cerr, ProgressBar::stdout_columns(), warnings);
    });

    auto p = std::make_shared<SerialPackageTexts>();
    CLI::App* from_package =
        group->add_subcommand("serial-package", "Serial update from an OTA package, its checks passed first");
    from_package->add_option("package", p->package, "OTA package (ZIP) whose image to write into the device")
        ->required();
    // A second instance, so the defaults and words of one update command never mix with the
    // other's.
    auto pr = std::make_shared<RunOptions>();
    add_run_options(from_package, *pr);
    from_package->add_option("--slot", p->slot,
                             "Slot whose image to send: app1, app2 or image_update (not needed when the "
                             "package's record describes one image)");
    from_package->add_option(
        "--public_key", p->public_key,
        "Public key to verify the package's signature with: 64-byte raw file, PEM public "
        "key, PEM private key, or a boot settings record (its public key field)");
    from_package->add_flag("--require_signature", p->require_signature,
                           "Send nothing unless the signature verifies with --public_key");
    add_device_record_options(from_package, p->device_record, p->allow_downgrade);
    add_strict_flag(from_package);
    run_with_warnings(from_package, [p, pr](Warnings& warnings) {
        run_serial_package_update(*p, pr->read(), std::cout, std::cerr, ProgressBar::stdout_columns(),
                                  warnings);
    });

    // On the heap because the callback reads it after this function has returned.
    auto json = std::make_shared<bool>(false);
    CLI::App* ports = group->add_subcommand("ports", "List the serial ports of this host, opening none");
    ports->add_flag("--json", *json, "Print the ports as one JSON array");
    ports->callback([json] {
        const std::vector<SerialPortEntry> found = list_serial_ports();
        if (*json)
            print_serial_ports_json(found, std::cout);
        else
            print_serial_ports(found, std::cout);
    });
}

}  // namespace vorlax
