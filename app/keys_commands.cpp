/*
 * Registers the keys group with one command for each half of a key pair. Options are parsed into
 * shared objects that the callbacks read later. Making a private key uses a plain callback, while
 * making a public key goes through run_with_warnings and so also takes --strict.
 */
#include <iostream>
#include <memory>

#include "base/option_text.h"
#include "base/warnings.h"
#include "commands.h"
#include "keys/key_files.h"

namespace vorlax {

namespace {

struct PrivateKeyOptions {
    std::string private_key_file;
    // Stays false unless --encrypt is given; it is passed on to the generator, which does the
    // encrypting.
    bool encrypt = false;
};

struct PublicKeyOptions {
    std::string public_key_file;
    std::string private_key;
    OptionText code_file;
};

}  // namespace

void setup_keys_commands(CLI::App& cli) {
    CLI::App* group = cli.add_subcommand("keys", "Generate and display private and public keys.");
    group->require_subcommand(1);

    auto k = std::make_shared<PrivateKeyOptions>();
    CLI::App* priv = group->add_subcommand("generate-private-key",
                                           "Generate a private key and store it in a file in PEM format.");
    priv->add_option("private_key_file", k->private_key_file, "Private key file to write (PEM)")->required();
    priv->add_flag("--encrypt", k->encrypt,
                   "Encrypt the key file under a pass phrase (PKCS#8, AES-256-CBC, PBKDF2 600000 rounds)");
    // Standard input is handed over too, unlike in the other commands, so the generator can read
    // from the user.
    priv->callback([k] { generate_private_key_file(k->private_key_file, std::cin, std::cout, k->encrypt); });

    auto p = std::make_shared<PublicKeyOptions>();
    CLI::App* pub = group->add_subcommand("generate-public-key",
                                          "Generate a public key and store it in a file in CODE format.");
    pub->add_option("public_key_file", p->public_key_file, "Public key file name; .bin is appended")
        ->required();
    // An option here, though the command above takes its private key file as a positional
    // argument; both are required.
    pub->add_option("--private_key", p->private_key, "Private key file (PEM)")->required();
    pub->add_option("--code_file", p->code_file, "Also write the public key as C source into this file");
    add_strict_flag(pub);
    run_with_warnings(pub, [p](const Warnings& warnings) {
        generate_public_key_files(p->public_key_file, p->private_key, p->code_file, std::cout, warnings);
    });
}

}  // namespace vorlax
