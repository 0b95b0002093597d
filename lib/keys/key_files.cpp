/*
 * Creates a private key, on disk or on a PKCS#11 token, and exports the raw public half of an
 * existing key, with C source on request. Both functions first tell a token name from a file path,
 * since file checks make sense only for the latter. Questions and path checks come before the key
 * is made or opened, so a refusal there leaves existing files as they were.
 */
#include "keys/key_files.h"

#include <filesystem>
#include <optional>
#include <ostream>

#include "base/error.h"
#include "console/console.h"
#include "console/yes_no_prompt.h"
#include "keys/key_passphrase.h"
#include "keys/key_source.h"
#include "keys/pkcs11_token.h"
#include "keys/pkcs11_uri.h"
#include "keys/secret_memory.h"
#include "keys/signing.h"
#include "os/file_io.h"
#include "os/source_date.h"

namespace vorlax {

namespace {

// Anything at all, a dangling symbolic link included, counts as an existing file.
bool anything_at(const std::string& path) {
    // With the error code passed, a status that cannot be read does not throw but counts as
    // nothing there. The caller then keeps Replacing::nothing.
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(std::filesystem::u8path(path), ec));
}

}  // namespace

void generate_private_key_file(const std::string& private_key_file, std::istream& in, std::ostream& out,
                               bool encrypt, int iterations) {
    // A token key leaves here before the overwrite question and the file steps below.
    if (names_token_key(private_key_file)) {
        if (encrypt)
            throw UsageError("--encrypt is for key files: a key on a PKCS#11 token never leaves the token");
        generate_token_key(private_key_file, in, out);
        return;
    }
    // Only the very file the user agreed to replace is replaced; one that
    // appears later, from a concurrent run say, is kept and the run fails.
    WriteOptions placing;
    placing.replacing = Replacing::nothing;
    if (anything_at(private_key_file)) {
        // The identity is taken before the question, so the answer covers the file that was there
        // when the user was asked.
        placing.agreed = file_id(private_key_file);
        if (!query_func(
                "File found at " + shown_uri(private_key_file) + ". Do you want to overwrite the file?",
                false, in, out)) {
            out << "Key generation aborted.\n";
            return;
        }
        placing.replacing = Replacing::agreed_file;
    }
    guard_key_material();
    // An empty optional becomes the null pointer passed to gen_key below, which is how a key
    // without encryption is asked for.
    const std::optional<SecretBytes> passphrase =
        encrypt ? std::optional(new_key_passphrase(shown_uri(private_key_file))) : std::nullopt;
    Signing(default_key_setting())
        .gen_key(private_key_file, placing, passphrase ? &*passphrase : nullptr, iterations);
    out << "Generated private key and stored it in: " << shown_uri(private_key_file) << '\n';
}

void generate_public_key_files(const std::string& public_key_file, const std::string& private_key,
                               const OptionText& code_file, std::ostream& out, const Warnings& warnings) {
    if (!names_token_key(private_key) && !is_regular_file(private_key))
        throw Error("File not found: " + shown_uri(private_key));
    const std::string bin_file = public_key_file + ".bin";
    const std::vector<std::string> inputs{names_token_key(private_key) ? std::string() : private_key};
    // For "key" the output is "key.bin"; neither output may be the private key file itself.
    check_not_an_input(bin_file, inputs);
    if (given(code_file)) {
        check_not_an_input(*code_file, inputs);
        check_distinct_outputs({bin_file, *code_file});
    }
    // Read before anything is shown or written: a SOURCE_DATE_EPOCH that is no date fails the command.
    const std::tm stamp = given(code_file) ? stamp_time() : std::tm{};
    const std::vector<std::uint8_t> vk = open_signer(private_key, out, warnings)->public_key();
    std::vector<std::uint8_t> written;
    WriteOptions dumped;
    // The dump shows the bytes read back from the .bin file, not the copy in memory.
    dumped.read_back = &written;
    write_file_atomic(bin_file, vk, dumped);
    // The C source is built from the same bytes as the .bin file, which is written first.
    if (given(code_file)) write_file_atomic(*code_file, Signing::vk_code(vk, stamp));
    print_banner(out, "public key");
    out << hex_dump(written);
    print_banner(out, "public key");
    out << "Generated public key and stored it in: " << bin_file << '\n';
    if (given(code_file)) out << "Stored the public key as C source in: " << *code_file << '\n';
}

}  // namespace vorlax
