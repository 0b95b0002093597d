#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Encrypted PKCS#8 keys ("ENCRYPTED PRIVATE KEY") that ask for a chosen pass
// phrase derivation, written out byte by byte as DER, with a body that no pass
// phrase opens: a reader derives (or refuses to) before it can tell. They cost
// nothing to make, however much they ask a reader to derive.
namespace vorlax::test {

// The big-endian bytes of `value`, without leading zeros.
std::vector<std::uint8_t> big_endian(std::uint64_t value);

// PBES2: PBKDF2 with HMAC-SHA256 at `iterations` (big-endian), AES-256-CBC.
std::string pbkdf2_key_pem(const std::vector<std::uint8_t>& iterations);

// PBES2: scrypt with these N, r, p, AES-256-CBC.
std::string scrypt_key_pem(std::uint64_t n, std::uint64_t r, std::uint64_t p);

// PBES1: pbeWithSHA1AndDES-CBC at `iterations`.
std::string pbes1_key_pem(std::uint64_t iterations);

}  // namespace vorlax::test
