#include "key_files.h"

#include <filesystem>
#include <ostream>

#include "console.h"
#include "error.h"
#include "file_io.h"
#include "key_source.h"
#include "pkcs11_token.h"
#include "pkcs11_uri.h"
#include "secret_memory.h"
#include "signing.h"
#include "source_date.h"
#include "yes_no_prompt.h"

namespace vorlax {

namespace {

// Anything at all, a dangling symbolic link included, counts as an existing file.
bool anything_at(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

void generate_private_key_file(const std::string& private_key_file, std::istream& in, std::ostream& out) {
    if (names_token_key(private_key_file)) {
        generate_token_key(private_key_file, in, out);
        return;
    }
    if (anything_at(private_key_file) &&
        !query_func("File found at " + private_key_file + ". Do you want to overwrite the file?", false, in,
                    out)) {
        out << "Key generation aborted.\n";
        return;
    }
    guard_key_material();
    Signing(default_key_setting()).gen_key(private_key_file);
    out << "Generated private key and stored it in: " << private_key_file << '\n';
}

void generate_public_key_files(const std::string& public_key_file, const std::string& private_key,
                               const OptionText& code_file, std::ostream& out) {
    if (!names_token_key(private_key) && !is_regular_file(private_key))
        throw Error("File not found: " + private_key);
    // Read before anything is shown or written: a SOURCE_DATE_EPOCH that is no date fails the command.
    const std::tm stamp = given(code_file) ? stamp_time() : std::tm{};
    const std::vector<std::uint8_t> vk = open_signer(private_key, out)->public_key();
    const std::string bin_file = public_key_file + ".bin";
    write_file_atomic(bin_file, vk);
    if (given(code_file)) write_file_atomic(*code_file, Signing::vk_code(vk, stamp));
    print_banner(out, "public key");
    print_file_dump(out, bin_file);
    print_banner(out, "public key");
    out << "Generated public key and stored it in: " << bin_file << '\n';
    if (given(code_file)) out << "Stored the public key as C source in: " << *code_file << '\n';
}

}  // namespace vorlax
