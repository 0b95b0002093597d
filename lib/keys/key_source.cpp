/*
 * Picks the signer for a private key name and puts the default key warning before its return, so a
 * strict run never receives the signer.
 */
#include "keys/key_source.h"

#include "keys/pkcs11_token.h"
#include "keys/pkcs11_uri.h"
#include "keys/sec_warning.h"

namespace vorlax {

std::unique_ptr<Signer> open_signer(const std::string& private_key, std::ostream& out,
                                    const Warnings& warnings) {
    if (names_token_key(private_key)) {
        auto token = std::make_unique<TokenSigner>(private_key);
        const std::vector<std::uint8_t>& default_key = default_public_key();
        // An empty default key means there is nothing to compare with, so no warning is given.
        if (!default_key.empty() && token->public_key() == default_key) warn_default_key(out, warnings);
        return token;
    }
    auto file = std::make_unique<Signing>(default_key_setting());
    if (file->load_key(private_key)) warn_default_key(out, warnings);
    return file;
}

}  // namespace vorlax
