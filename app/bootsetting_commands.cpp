/*
 * Registers the bootsetting group and its generate and display commands on the tree. CLI11 writes
 * the parsed words into option objects held by shared pointers, and the callbacks capture the same
 * pointers, so the storage outlives the setup function and is filled by the time a callback reads
 * it. generate runs through run_with_warnings, while display has a plain callback.
 */
#include <iostream>
#include <memory>

#include "base/printable_text.h"
#include "base/warnings.h"
#include "commands.h"
#include "records/bootsetting.h"
#include "slot_options.h"

namespace vorlax {

namespace {

struct GenerateOptions {
    std::string bin_file;
    BootsettingTexts texts;
};

// The placeholder's line stays as it was; the warning points to the command
// that does read a record back.
void display(const std::string& hex_file) {
    // Goes to standard error, so standard output carries just the line printed below.
    Warnings(std::cerr).warn("bootsetting display reads no record yet; vorlax inspect " +
                             printable_path(hex_file) + " reads it back and checks it");
    std::cout << Bootsettings().display(hex_file) << '\n';
}

// Passing the address of the activation text is what gives a boot slot its activation option; the
// pack commands leave that argument out.
void add_boot_slot_options(CLI::App* cmd, const SlotNames& slot, bool required, BootSlotTexts& texts) {
    add_slot_options(cmd, slot, required, texts.image, &texts.activation);
}

}  // namespace

void setup_bootsetting_commands(CLI::App& cli) {
    CLI::App* group = cli.add_subcommand("bootsetting", "Bootsetting Tool");
    group->require_subcommand(1);

    auto g = std::make_shared<GenerateOptions>();
    CLI::App* gen = group->add_subcommand("generate");
    gen->add_option("bin_file", g->bin_file, "Boot settings record file to write (192 bytes)")->required();
    gen->add_option("--public_key_file", g->texts.public_key_file,
                    "64-byte raw public key file written by keys generate-public-key (name with its .bin)");
    // Required covers the whole slot: --bank1_start_address, --bank1_version, --bank1_activation
    // and --bank1_bin must all be given, while the other two slots may be left out.
    add_boot_slot_options(gen, {"bank1", "bank 1"}, true, g->texts.bank1);
    add_boot_slot_options(gen, {"bank2", "bank 2"}, false, g->texts.bank2);
    add_boot_slot_options(gen, {"image_update", "image update slot"}, false, g->texts.image_update);
    add_strict_flag(gen);
    run_with_warnings(
        gen, [g](Warnings& warnings) { write_bootsetting_file(g->bin_file, g->texts, std::cout, warnings); });

    auto hex_file = std::make_shared<std::string>();
    CLI::App* disp = group->add_subcommand("display");
    disp->add_option("hex_file", *hex_file, "Boot settings record file")->required();
    disp->callback([hex_file] { display(*hex_file); });
}

}  // namespace vorlax
