#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorlax {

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

    void gen_key(const std::string& filename);
    // Returns true when the loaded key is the known default key.
    bool load_key(const std::string& filename);
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data) const;
    bool verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const;
    std::vector<std::uint8_t> get_vk() const;
    void test() const;

private:
    struct Impl;
    Impl* impl_;  // placeholder until the implementation lands
};

}  // namespace vorlax
