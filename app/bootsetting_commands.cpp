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
    print_banner("BootSetting.bin");
    print_file_dump(o.bin_file);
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
    gen->add_option("bin_file", g->bin_file)->required();
    gen->add_option("--public_key_file", g->texts.public_key_file);
    gen->add_option("--bank1_start_address", g->texts.bank1_start_address)->required();
    gen->add_option("--bank1_version", g->texts.bank1_version)->required();
    gen->add_option("--bank1_activation", g->texts.bank1_activation)->required();
    gen->add_option("--bank1_bin", g->texts.bank1_bin)->required();
    gen->add_option("--bank2_start_address", g->texts.bank2_start_address);
    gen->add_option("--bank2_version", g->texts.bank2_version);
    gen->add_option("--bank2_activation", g->texts.bank2_activation);
    gen->add_option("--bank2_bin", g->texts.bank2_bin);
    gen->add_option("--image_update_start_address", g->texts.image_update_start_address);
    gen->add_option("--image_update_version", g->texts.image_update_version);
    gen->add_option("--image_update_activation", g->texts.image_update_activation);
    gen->add_option("--image_update_bin", g->texts.image_update_bin);
    gen->callback([g] { generate(*g); });

    auto hex_file = std::make_shared<std::string>();
    CLI::App* disp = group->add_subcommand("display");
    disp->add_option("hex_file", *hex_file)->required();
    disp->callback([hex_file] { display(*hex_file); });
}

}  // namespace vorlax
