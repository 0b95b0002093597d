/*
 * Registers the inspect command, which sits directly below the root rather than in a group.
 * Parsing fills one shared InspectOptions object, and the callback hands its request, output form
 * and strictness to inspect_and_report. The command sets its callback itself instead of through
 * run_with_warnings, so it does not appear in warning_commands.
 */
#include <iostream>
#include <memory>

#include "base/warnings.h"
#include "commands.h"
#include "inspect/inspect_report.h"

namespace vorlax {

namespace {

struct InspectOptions {
    InspectRequest request;
    bool json = false;
    // Kept beside the request because it decides how the run ends, and is passed on as an argument
    // of its own.
    bool strict = false;
};

}  // namespace

void setup_inspect_command(CLI::App& cli) {
    // Shared with the callback below: CLI11 keeps references to these fields, so the object must
    // live until the command has run.
    auto o = std::make_shared<InspectOptions>();
    CLI::App* cmd = cli.add_subcommand(
        "inspect", "Read back and verify a boot settings record, an OTA record or a package");
    cmd->add_option("file", o->request.file,
                    "Boot settings record (192 bytes), OTA settings record (116 bytes) or OTA package (ZIP)")
        ->required();
    cmd->add_option("--public_key", o->request.public_key,
                    "Public key to verify with: 64-byte raw file, PEM public key, PEM private key, or a "
                    "boot settings record (its public key field)");
    cmd->add_option("--bank1_bin", o->request.bank1_bin,
                    "Bank 1 image to hold against a boot settings record");
    cmd->add_option("--bank2_bin", o->request.bank2_bin,
                    "Bank 2 image to hold against a boot settings record");
    // One option serves two kinds of input: a boot settings record is held against the image, a
    // package's entry is compared with it.
    cmd->add_option("--image_update_bin", o->request.image_update_bin,
                    "Image update slot image to hold against a boot settings record, or build output to "
                    "compare byte for byte with a package's image update entry");
    cmd->add_option("--app1_bin", o->request.app1_bin,
                    "Build output to compare byte for byte with a package's application 1 entry");
    cmd->add_option("--app2_bin", o->request.app2_bin,
                    "Build output to compare byte for byte with a package's application 2 entry");
    cmd->add_flag("--require_signature", o->request.require_signature,
                  "Fail the signature check of an unsigned record or package, or of one left unverified "
                  "without --public_key");
    add_device_record_options(cmd, o->request.device_record, o->request.allow_downgrade);
    cmd->add_flag("--json", o->json, "Print the report as one JSON object");
    // Added by hand rather than with add_strict_flag, whose help promises a stop before anything
    // is written; here the report comes first.
    cmd->add_flag("--strict", o->strict,
                  "Treat a check that warns as an error: end with exit status 2 after the report");
    cmd->callback([o] {
        // The sink is not told about --strict; the flag goes to inspect_and_report, so a warning
        // does not cut the report short.
        Warnings warnings(std::cerr);
        inspect_and_report(o->request, o->json, std::cout, o->strict, warnings);
    });
}

}  // namespace vorlax
