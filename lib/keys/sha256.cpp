/*
 * Takes a SHA-256 digest through one OpenSSL context: the constructor starts it, update may feed
 * it as often as needed, and finish reads the result once.
 */
#include "keys/sha256.h"

#include <openssl/evp.h>

namespace vorlax {

Sha256Digest::Sha256Digest() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
        throw_openssl("Cannot start a SHA-256 digest");
}

void Sha256Digest::update(std::span<const std::uint8_t> bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) throw_openssl("SHA-256 digest failed");
}

Sha256 Sha256Digest::finish() {
    Sha256 digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1 || length != digest.size())
        throw_openssl("SHA-256 digest failed");
    return digest;
}

std::string sha256_text(const Sha256& digest) {
    std::string text;
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (const std::uint8_t byte : digest) {
        // The high four bits come first, so the byte 0xA7 is written as "a7".
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0x0F];
    }
    return text;
}

}  // namespace vorlax
