/*
 * Registers the pack group, which covers two ways to a signed package: otawithsigning builds and
 * signs in one step, while ota builds one that sign can sign later, or that digest and
 * attach-signature take through a signer elsewhere. Each command parses into its own shared
 * options object, which its callback captures and passes to the package code. The commands that
 * take --strict run through run_with_warnings; digest has a plain callback.
 */
#include <iostream>
#include <memory>

#include "base/option_text.h"
#include "base/warnings.h"
#include "commands.h"
#include "package/ota_package.h"
#include "release/package_signing.h"
#include "slot_options.h"

namespace vorlax {

namespace {

// The package is both input and, without --output, the file that the result replaces.
struct SignOptions {
    std::string package;
    std::string private_key;
    OptionText output;
};

// The two outputs are independent: output takes the digest itself, message_output the bytes that
// are hashed to get it.
struct DigestOptions {
    std::string package;
    OptionText output;
    OptionText message_output;
};

// Holds a public key rather than a private one, as the signature has been made before this command
// runs.
struct AttachOptions {
    std::string package;
    std::string signature;
    std::string public_key;
    OptionText output;
};

// Shared by ota and otawithsigning; private_key stays empty for ota, which has no option for it
// and never reads it.
struct PackOptions {
    std::string ota_zip;
    std::string private_key;
    PackTexts texts;
};

// The name is stored as typed; the suffix is not added here, so "fw" is still "fw" when the
// callback passes it on.
void add_package_name(CLI::App* cmd, PackOptions& o) {
    cmd->add_option("ota_zip", o.ota_zip, "Package name; .zip is appended")->required();
}

// Application 1 is the one slot a package must describe. No activation text is passed, so a slot
// gets three options here, such as --app1_start_address, --app1_version and --app1_bin, and none
// for activation.
void add_image_options(CLI::App* cmd, PackOptions& o) {
    add_slot_options(cmd, {"app1", "application 1"}, true, o.texts.app1);
    add_slot_options(cmd, {"app2", "application 2"}, false, o.texts.app2);
    add_slot_options(cmd, {"image_update", "image update slot"}, false, o.texts.image_update);
}

}  // namespace

void setup_pack_commands(CLI::App& cli) {
    CLI::App* group = cli.add_subcommand("pack", "Package Tool");
    group->require_subcommand(1);

    // The options object must outlive this function, because CLI11 writes into it while parsing
    // and the callback reads it afterwards.
    auto unsigned_options = std::make_shared<PackOptions>();
    CLI::App* unsigned_cmd = group->add_subcommand("ota");
    add_package_name(unsigned_cmd, *unsigned_options);
    add_image_options(unsigned_cmd, *unsigned_options);
    add_strict_flag(unsigned_cmd);
    run_with_warnings(unsigned_cmd, [unsigned_options](Warnings& warnings) {
        write_ota_package(unsigned_options->ota_zip, unsigned_options->texts, std::cout, warnings);
    });

    // A separate object from the one above, although the type is the same, so the two commands
    // share no state.
    auto signed_options = std::make_shared<PackOptions>();
    CLI::App* signed_cmd = group->add_subcommand("otawithsigning");
    add_package_name(signed_cmd, *signed_options);
    signed_cmd
        ->add_option("--private_key", signed_options->private_key, "Private key file (PEM) to sign with")
        ->required();
    // Added after --private_key, so that option comes before the slots' options on the help page.
    add_image_options(signed_cmd, *signed_options);
    add_strict_flag(signed_cmd);
    run_with_warnings(signed_cmd, [signed_options](Warnings& warnings) {
        write_signed_ota_package(signed_options->ota_zip, signed_options->private_key, signed_options->texts,
                                 std::cout, warnings);
    });

    auto sign_options = std::make_shared<SignOptions>();
    CLI::App* sign_cmd = group->add_subcommand("sign", "Sign an OTA package after it was built.");
    sign_cmd
        ->add_option("package", sign_options->package, "The package (.zip) to sign; replaced by the result")
        ->required();
    // Taken as plain text with no check that a file exists, since a pkcs11: URI is accepted as
    // well.
    sign_cmd
        ->add_option("--private_key", sign_options->private_key,
                     "Private key file (PEM) or pkcs11: URI of a token key to sign with")
        ->required();
    // Passed on whether given or not; sign_ota_package picks the place to write.
    sign_cmd->add_option("--output", sign_options->output, "Write the signed package here instead");
    add_strict_flag(sign_cmd);
    run_with_warnings(sign_cmd, [sign_options](const Warnings& warnings) {
        sign_ota_package(sign_options->package, sign_options->private_key, sign_options->output, std::cout,
                         warnings);
    });

    auto digest_options = std::make_shared<DigestOptions>();
    CLI::App* digest_cmd =
        group->add_subcommand("digest", "Print the SHA-256 digest a signer elsewhere signs for a package.");
    digest_cmd->add_option("package", digest_options->package, "The package (.zip) to be signed")->required();
    digest_cmd->add_option("--output", digest_options->output,
                           "Write the 32 raw bytes of the digest here instead of printing it");
    digest_cmd->add_option("--message_output", digest_options->message_output,
                           "Also write the 48 signed bytes here, for signers that hash them themselves");
    // Set directly, without a warning sink, so this command has no --strict and is not listed by
    // warning_commands.
    digest_cmd->callback([digest_options] {
        digest_ota_package(digest_options->package, digest_options->output, digest_options->message_output,
                           std::cout);
    });

    auto attach_options = std::make_shared<AttachOptions>();
    CLI::App* attach_cmd =
        group->add_subcommand("attach-signature", "Put a signature made elsewhere into an OTA package.");
    attach_cmd
        ->add_option("package", attach_options->package, "The package (.zip) signed; replaced by the result")
        ->required();
    attach_cmd
        ->add_option("--signature", attach_options->signature,
                     "The signature: 64 bytes r||s, or DER as openssl and key services write it")
        ->required();
    // Required, so that a signature made elsewhere is checked against a known key rather than
    // stored unverified.
    attach_cmd
        ->add_option("--public_key", attach_options->public_key,
                     "Public key it must verify with: 64-byte raw key, PEM key file, boot settings "
                     "record or pkcs11: URI")
        ->required();
    // As with sign, leaving this out means the package named first is replaced.
    attach_cmd->add_option("--output", attach_options->output, "Write the signed package here instead");
    add_strict_flag(attach_cmd);
    run_with_warnings(attach_cmd, [attach_options](Warnings& warnings) {
        attach_signature(attach_options->package, attach_options->signature, attach_options->public_key,
                         attach_options->output, std::cout, warnings);
    });
}

}  // namespace vorlax
