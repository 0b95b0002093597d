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
// the key's public key before it is used. That public key is proven when the
// key opens: anyone who can write the token may replace a public key object
// without its PIN, so the private key signs a fresh random message and the
// public key must verify it.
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

// A public key read from a token to verify with.
struct TokenPublicKey {
    std::vector<std::uint8_t> raw;  // X||Y
    // Empty when the private key proved the pair; otherwise why the key is
    // not to be trusted, as a warning or a check's detail says it.
    std::string unproven;
};

// The public key of the key `uri` names, to verify with. A public key object
// is read without logging in where the token allows; it is proven against the
// private key the URI names (see TokenSigner) when the URI or the environment
// gives a PIN (no prompt), and unproven otherwise. Without a public key object
// the private key's public key is taken, after that login, and proven.
TokenPublicKey token_public_key(const std::string& uri);

// Generates a P-256 key pair on the token `uri` names, labelled with its
// `object=` and identified by its `id=` (a fresh random id without one). The
// existing key objects of that label (and id, when given) are replaced only
// when the user says so on `in`, and only once the new pair exists; a URI
// that names several pairs, or an id another key holds, is refused.
void generate_token_key(const std::string& uri, std::istream& in, std::ostream& out);

}  // namespace vorlax
