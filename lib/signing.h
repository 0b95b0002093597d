#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vorlax {

namespace detail {
struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const;
};
}  // namespace detail

// The tool's only holder of key material: ECDSA on P-256 with SHA-256.
// Generates and loads private key files, tells whether a loaded key is the
// widely distributed default key, signs, verifies and exports the raw public
// key the device's boot settings record carries.
class Signing {
public:
    static constexpr std::size_t RAW_SIZE = 64;  // raw public key X||Y, raw signature r||s

    // `default_key_pem` is the known default key (PEM text); empty means none.
    explicit Signing(std::string default_key_pem);
    ~Signing();
    Signing(const Signing&) = delete;
    Signing& operator=(const Signing&) = delete;

    // Generates a fresh key pair, makes it the current key and writes its SEC 1
    // PEM form to `filename`, owner-only from creation, replacing any file.
    void gen_key(const std::string& filename);
    // Makes the key in `filename` the current key (SEC 1 or PKCS#8 PEM, P-256
    // only). Returns true when it is the known default key.
    bool load_key(const std::string& filename);
    // The raw signature r||s over SHA-256(data), checked once before it is returned.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data) const;
    // False for every signature that does not verify, malformed ones included.
    bool verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const;
    // The raw public key X||Y of the current key.
    std::vector<std::uint8_t> get_vk() const;
    // The self-test of the `test` command, on a key pair of its own.
    void test(std::ostream& out) const;

    // True when the OpenSSL in use signs with deterministic nonces (RFC 6979);
    // otherwise every signature takes a fresh random nonce.
    static bool deterministic_nonces();
    // The public key as C source for firmware that compiles the key in.
    static std::string vk_code(std::span<const std::uint8_t> raw_public_key, const std::tm& local_time);

private:
    EVP_PKEY* current_key(const char* no_key_message) const;

    std::string default_key_pem_;
    std::unique_ptr<EVP_PKEY, detail::EvpPkeyFree> sk_;  // the current key, when there is one
};

// The known default key compiled into this build (empty when there is none).
std::string default_key_setting();

}  // namespace vorlax
