#include <iostream>
#include <memory>

#include "bootsetting.h"
#include "commands.h"
#include "console.h"
#include "file_io.h"

namespace vorlax {

namespace {

struct GenerateOptions {
    std::string bin_file;
    BootsettingTexts texts;
};

void generate(const GenerateOptions& o) {
    // Nothing on disk is touched until the whole record has been built.
    const std::vector<std::uint8_t> record = Bootsettings().generate(o.texts);
    write_file_atomic(o.bin_file, record);
    print_banner(std::cout, "BootSetting.bin");
    print_file_dump(std::cout, o.bin_file);
    std::cout << "Bootsetting created successfully!\n";
}

void display(const std::string& hex_file) {
    std::cout << Bootsettings().display(hex_file) << '\n';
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
    gen->add_option("--bank1_start_address", g->texts.bank1_start_address,
                    "Start address of the bank 1 image, hex value (e.g. 0x00010000)")
        ->required();
    gen->add_option("--bank1_version", g->texts.bank1_version,
                    "Version of the bank 1 image, hex value (e.g. 0x00000100)")
        ->required();
    gen->add_option("--bank1_activation", g->texts.bank1_activation,
                    "\"yes\" marks the bank 1 image as activated")
        ->required();
    gen->add_option("--bank1_bin", g->texts.bank1_bin, "The bank 1 image file")->required();
    gen->add_option("--bank2_start_address", g->texts.bank2_start_address,
                    "Start address of the bank 2 image, hex value (e.g. 0x00010000)");
    gen->add_option("--bank2_version", g->texts.bank2_version,
                    "Version of the bank 2 image, hex value (e.g. 0x00000100)");
    gen->add_option("--bank2_activation", g->texts.bank2_activation,
                    "\"yes\" marks the bank 2 image as activated");
    gen->add_option("--bank2_bin", g->texts.bank2_bin, "The bank 2 image file");
    gen->add_option("--image_update_start_address", g->texts.image_update_start_address,
                    "Start address of the image update slot image, hex value (e.g. 0x00010000)");
    gen->add_option("--image_update_version", g->texts.image_update_version,
                    "Version of the image update slot image, hex value (e.g. 0x00000100)");
    gen->add_option("--image_update_activation", g->texts.image_update_activation,
                    "\"yes\" marks the image update slot image as activated");
    gen->add_option("--image_update_bin", g->texts.image_update_bin, "The image update slot image file");
    gen->callback([g] { generate(*g); });

    auto hex_file = std::make_shared<std::string>();
    CLI::App* disp = group->add_subcommand("display");
    disp->add_option("hex_file", *hex_file, "Boot settings record file")->required();
    disp->callback([hex_file] { display(*hex_file); });
}

}  // namespace vorlax
