#include "support/encrypted_key.h"

#include <openssl/evp.h>

#include <algorithm>
#include <initializer_list>

namespace vorlax::test {

namespace {

using Bytes = std::vector<std::uint8_t>;

// One DER element: its tag, its length (short or long form), its content.
Bytes tlv(std::uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    if (content.size() < 0x80) {
        out.push_back(static_cast<std::uint8_t>(content.size()));
    } else {
        const Bytes length = big_endian(content.size());
        out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes sequence(std::initializer_list<Bytes> parts) {
    Bytes content;
    for (const Bytes& part : parts)
        content.insert(content.end(), part.begin(), part.end());
    return tlv(0x30, content);
}

// A non-negative INTEGER: a zero byte first when the top bit is set.
Bytes integer(Bytes magnitude) {
    if (magnitude.empty() || (magnitude[0] & 0x80) != 0) magnitude.insert(magnitude.begin(), 0x00);
    return tlv(0x02, magnitude);
}

Bytes octets(std::size_t size, std::uint8_t value) {
    return tlv(0x04, Bytes(size, value));
}

// The object identifiers, in their DER form.
const Bytes PBES2 = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                     0xf7, 0x0d, 0x01, 0x05, 0x0d};  // 1.2.840.113549.1.5.13
const Bytes PBKDF2 = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                      0xf7, 0x0d, 0x01, 0x05, 0x0c};  // 1.2.840.113549.1.5.12
const Bytes PBES1_SHA1_DES = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05, 0x0a};  // ...1.5.10
const Bytes SCRYPT = {0x06, 0x09, 0x2b, 0x06, 0x01, 0x04,
                      0x01, 0xda, 0x47, 0x04, 0x0b};  // 1.3.6.1.4.1.11591.4.11
const Bytes HMAC_SHA256 = {0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x09};  // 1.2.840.113549.2.9
const Bytes AES_256_CBC = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x01, 0x2a};  // 2.16.840.1.101.3.4.1.42
const Bytes NULL_PARAMETER = {0x05, 0x00};

// EncryptedPrivateKeyInfo: the scheme, then 48 bytes that decrypt to no key, as PEM.
std::string pem_of(const Bytes& scheme) {
    const Bytes der = sequence({scheme, octets(48, 0x5a)});
    std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(),
                                     static_cast<int>(der.size()));
    base64.resize(static_cast<std::size_t>(size));
    std::string pem = "-----BEGIN ENCRYPTED PRIVATE KEY-----\n";
    for (std::size_t at = 0; at < base64.size(); at += 64)
        pem += base64.substr(at, 64) + "\n";
    return pem + "-----END ENCRYPTED PRIVATE KEY-----\n";
}

Bytes pbes2(const Bytes& kdf) {
    return sequence({PBES2, sequence({kdf, sequence({AES_256_CBC, octets(16, 0x01)})})});
}

}  // namespace

std::vector<std::uint8_t> big_endian(std::uint64_t value) {
    Bytes out;
    for (; value != 0; value >>= 8)
        out.insert(out.begin(), static_cast<std::uint8_t>(value & 0xff));
    return out.empty() ? Bytes{0x00} : out;
}

std::string pbkdf2_key_pem(const std::vector<std::uint8_t>& iterations) {
    return pem_of(pbes2(sequence({PBKDF2, sequence({octets(16, 0x02), integer(iterations),
                                                    sequence({HMAC_SHA256, NULL_PARAMETER})})})));
}

std::string scrypt_key_pem(std::uint64_t n, std::uint64_t r, std::uint64_t p) {
    return pem_of(pbes2(sequence({SCRYPT, sequence({octets(16, 0x02), integer(big_endian(n)),
                                                    integer(big_endian(r)), integer(big_endian(p))})})));
}

std::string pbes1_key_pem(std::uint64_t iterations) {
    return pem_of(sequence({PBES1_SHA1_DES, sequence({octets(8, 0x03), integer(big_endian(iterations))})}));
}

}  // namespace vorlax::test
