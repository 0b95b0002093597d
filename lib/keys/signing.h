#pragma once

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "os/file_io.h"

#include "keys/key_codec.h"
#include "keys/openssl_handles.h"

namespace vorlax {

// What a package signature needs from a key, wherever the key is kept: the
// key file `Signing` loads, or a key that never leaves a hardware token.
class Signer {
public:
    static constexpr std::size_t RAW_SIZE = P256_RAW_SIZE;  // raw public key X||Y, raw signature r||s

    Signer() = default;
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;
    virtual ~Signer() = default;

    // The raw signature r||s over SHA-256(message).
    virtual std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) const = 0;
    // The raw public key X||Y the signatures verify with.
    virtual std::vector<std::uint8_t> public_key() const = 0;
};

// The signer of private key files: ECDSA on P-256 with SHA-256. Generates and
// loads key files, tells whether a loaded key is the widely distributed
// default key, signs, verifies and exports the raw public key the device's
// boot settings record carries.
class Signing : public Signer {
public:
    // `default_key_pem` is the known default key (PEM text); empty means none.
    explicit Signing(std::string default_key_pem);
    ~Signing() override;
    Signing(const Signing&) = delete;
    Signing& operator=(const Signing&) = delete;

    // Generates a fresh key pair, makes it the current key and writes its SEC 1
    // PEM form to `filename`, owner-only from creation, replacing what
    // `placing` allows (by default any file). With `passphrase` the file is
    // the encrypted PKCS#8 form under it instead, at `iterations` of PBKDF2.
    void gen_key(const std::string& filename, WriteOptions placing = {},
                 const SecretBytes* passphrase = nullptr, int iterations = KEY_FILE_PBKDF2_ITERATIONS);
    // Makes the key in `filename` the current key (SEC 1 or PKCS#8 PEM, P-256
    // only). Returns true when it is the known default key.
    bool load_key(const std::string& filename);
    // The raw signature r||s over SHA-256(data), checked once before it is returned.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data) const override;
    // False for every signature that does not verify, malformed ones included.
    bool verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const;
    // The raw public key X||Y of the current key.
    std::vector<std::uint8_t> get_vk() const;
    std::vector<std::uint8_t> public_key() const override { return get_vk(); }
    // The self-test of the `test` command, on a key pair of its own.
    void test(std::ostream& out) const;

    // True when the OpenSSL in use signs with deterministic nonces (RFC 6979);
    // otherwise every signature takes a fresh random nonce.
    static bool deterministic_nonces();
    // The public key as C source for firmware that compiles the key in,
    // stamped with the calendar date `stamp`.
    static std::string vk_code(std::span<const std::uint8_t> raw_public_key, const std::tm& stamp);

private:
    EVP_PKEY* current_key(const char* no_key_message) const;

    std::string default_key_pem_;
    Pkey sk_;  // the current key, when there is one
};

// The known default key compiled into this build (empty when there is none).
std::string default_key_setting();

// The raw public key X||Y of that key (empty when there is none), derived
// once: the key a boot settings record must not carry unknowingly.
const std::vector<std::uint8_t>& default_public_key();

// Checks a raw signature r||s over SHA-256(data) against a raw public key X||Y,
// as the device does with the key of its boot settings record. False for
// every signature that does not verify and for a key that is no P-256 point.
bool verify_signature(std::span<const std::uint8_t> raw_public_key, std::span<const std::uint8_t> data,
                      std::span<const std::uint8_t> signature);

}  // namespace vorlax
