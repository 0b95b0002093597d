#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>

#include "commands.h"
#include "console.h"
#include "error.h"
#include "file_io.h"
#include "option_text.h"
#include "sec_warning.h"
#include "signing.h"
#include "terminal.h"
#include "yes_no_prompt.h"

namespace vorlax {

namespace {

// Anything at all, a dangling symbolic link included, counts as an existing file.
bool anything_at(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

void generate_private_key(const std::string& private_key_file) {
    if (anything_at(private_key_file) &&
        !query_func("File found at " + private_key_file + ". Do you want to overwrite the file?", false,
                    std::cin, std::cout)) {
        std::cout << "Key generation aborted.\n";
        return;
    }
    Signing(default_key_setting()).gen_key(private_key_file);
    std::cout << "Generated private key and stored it in: " << private_key_file << '\n';
}

struct PublicKeyOptions {
    std::string public_key_file;
    std::string private_key;
    OptionText code_file;
};

void generate_public_key(const PublicKeyOptions& o) {
    if (!is_regular_file(o.private_key)) throw Error("File not found: " + o.private_key);
    Signing signing(default_key_setting());
    if (signing.load_key(o.private_key)) display_sec_warning(std::cout);
    const std::vector<std::uint8_t> vk = signing.get_vk();
    const std::string bin_file = o.public_key_file + ".bin";
    write_file_atomic(bin_file, vk);
    if (given(o.code_file))
        write_file_atomic(*o.code_file, Signing::vk_code(vk, local_time(std::time(nullptr))));
    print_banner(std::cout, "public key");
    print_file_dump(std::cout, bin_file);
    print_banner(std::cout, "public key");
    std::cout << "Generated public key and stored it in: " << bin_file << '\n';
    if (given(o.code_file)) std::cout << "Stored the public key as C source in: " << *o.code_file << '\n';
}

}  // namespace

void setup_keys_commands(CLI::App& cli) {
    CLI::App* group = cli.add_subcommand("keys", "Generate and display private and public keys.");
    group->require_subcommand(1);

    auto private_key_file = std::make_shared<std::string>();
    CLI::App* priv = group->add_subcommand("generate-private-key",
                                           "Generate a private key and store it in a file in PEM format.");
    priv->add_option("private_key_file", *private_key_file, "Private key file to write (PEM)")->required();
    priv->callback([private_key_file] { generate_private_key(*private_key_file); });

    auto p = std::make_shared<PublicKeyOptions>();
    CLI::App* pub = group->add_subcommand("generate-public-key",
                                          "Generate a public key and store it in a file in CODE format.");
    pub->add_option("public_key_file", p->public_key_file, "Public key file name; .bin is appended")
        ->required();
    pub->add_option("--private_key", p->private_key, "Private key file (PEM)")->required();
    pub->add_option("--code_file", p->code_file, "Also write the public key as C source into this file");
    pub->callback([p] { generate_public_key(*p); });
}

}  // namespace vorlax
