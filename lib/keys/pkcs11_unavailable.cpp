// The token functions of a build without PKCS#11 (VORLAX_PKCS11=OFF, as on
// Windows, where p11-kit is not built): a "pkcs11:" key is still told from a
// file by its name (pkcs11_uri_text.cpp, which builds everywhere), and then
// refused in one line.
#include <istream>
#include <ostream>

#include "base/error.h"
#include "keys/pkcs11_token.h"

namespace vorlax {

namespace {

[[noreturn]] void refuse() {
    throw Error("PKCS#11 tokens are not supported in this build of vorlax");
}

}  // namespace

struct TokenKey {};

TokenSigner::TokenSigner(const std::string& /*uri*/) {
    refuse();
}

TokenSigner::~TokenSigner() = default;

std::vector<std::uint8_t> TokenSigner::sign(std::span<const std::uint8_t> /*message*/) const {
    refuse();
}

std::vector<std::uint8_t> TokenSigner::public_key() const {
    refuse();
}

TokenPublicKey token_public_key(const std::string& /*uri*/) {
    refuse();
}

void generate_token_key(const std::string& /*uri*/, std::istream& /*in*/, std::ostream& /*out*/) {
    refuse();
}

}  // namespace vorlax
