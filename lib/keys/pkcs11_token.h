#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "keys/signing.h"

namespace vorlax {

struct TokenKey;

// The signer of a P-256 key that never leaves a PKCS#11 token: the token signs
// the SHA-256 digest computed here, and every signature is verified here with
// the key's public key before it is used.
class TokenSigner : public Signer {
public:
    // Opens the key `uri` names and logs in to its token; the PIN, when none
    // is given, is asked for on the controlling terminal.
    explicit TokenSigner(const std::string& uri);
    ~TokenSigner() override;
    TokenSigner(const TokenSigner&) = delete;
    TokenSigner& operator=(const TokenSigner&) = delete;
    TokenSigner(TokenSigner&&) = delete;
    TokenSigner& operator=(TokenSigner&&) = delete;

    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const override;
    std::vector<std::uint8_t> public_key() const override;

private:
    std::unique_ptr<TokenKey> key_;
};

// The raw public key X||Y of the key `uri` names: a public key object, read
// without logging in where the token allows, else the private key's public
// key after a login with the PIN of the URI or the environment (no prompt).
std::vector<std::uint8_t> token_public_key(const std::string& uri);

// Generates a P-256 key pair on the token `uri` names, labelled with its
// `object=`. An existing key of that label is replaced only when the user
// says so on `in`, and only once the new pair exists.
void generate_token_key(const std::string& uri, std::istream& in, std::ostream& out);

}  // namespace vorlax
