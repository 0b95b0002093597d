#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keys/openssl_handles.h"
#include "os/file_io.h"

// The forms P-256 keys and signatures take outside OpenSSL: PEM private key
// files, the raw public key X||Y the boot settings record carries, the raw
// signature r||s the device checks, and the DER signature OpenSSL works with.
namespace vorlax {

// One coordinate or signature value, big-endian with leading zeros kept.
inline constexpr std::size_t P256_VALUE_SIZE = 32;
// Two values: the raw public key X||Y, the raw signature r||s.
inline constexpr std::size_t P256_RAW_SIZE = 2 * P256_VALUE_SIZE;

// Reads a key file into wiped memory; the file must be a regular file of at
// most 64 KiB.
SecretBytes read_key_file(const std::string& path);

// Reads a regular file of at most `max_size` bytes into wiped memory, with
// core dumps turned off first; a larger one fails with `too_large`.
SecretBytes read_secret_file(const std::string& path, std::size_t max_size, const std::string& too_large);

// The same for a file already open, which `path` names in messages.
SecretBytes read_secret_file(const OpenedFile& file, const std::string& path, std::size_t max_size,
                             const std::string& too_large);

// Where the pass phrase of an encrypted key comes from, asked at most once
// and only for an encrypted key.
using PassphraseSource = std::function<SecretBytes()>;

// Decodes a PEM P-256 private key: SEC 1 "EC PRIVATE KEY" (with or without an
// "EC PARAMETERS" block before it) or PKCS#8 "PRIVATE KEY", each also
// encrypted (PKCS#8 "ENCRYPTED PRIVATE KEY", or SEC 1 with "Proc-Type:
// 4,ENCRYPTED"), decrypted with the pass phrase of `passphrase`, by default
// key_passphrase(source). A wrong pass phrase fails at once. A key whose
// derivation would cost more than the bounds below is refused before its
// pass phrase is asked for, and a stop ends a derivation at once. Other key types
// and curves, and explicit curve parameters are refused. `source` names the
// text in messages; the text itself never appears in one.
Pkey decode_private_key(std::string_view pem, const std::string& source,
                        const PassphraseSource& passphrase = {});

// Decodes a PEM P-256 public key ("PUBLIC KEY", SubjectPublicKeyInfo, as
// `openssl ec -pubout` writes it), with the curve checks of decode_private_key
// and the point checked to lie on the curve.
Pkey decode_public_key(std::string_view pem, const std::string& source);

// The raw public key X||Y a key file gives: the 64-byte raw form itself, a
// PEM public key, or the public part of a PEM private key. Anything else, a
// point off the curve included, is refused with a message naming the path.
std::vector<std::uint8_t> read_public_key(const std::string& path);
// The same for the bytes of a key file already read, which `path` names.
std::vector<std::uint8_t> public_key_from_key_file(std::span<const std::uint8_t> data,
                                                   const std::string& path);

// The SEC 1 PEM text of `key`, in wiped memory.
SecretBytes encode_private_key(EVP_PKEY* key);

// What an encrypted key file is encrypted with: AES-256-CBC under a key drawn
// from the pass phrase by PBKDF2 with HMAC-SHA256, at 600,000 iterations as
// OWASP advises for it today (OpenSSL's own default is 2,048).
inline constexpr const char* KEY_FILE_CIPHER = "AES-256-CBC";
inline constexpr int KEY_FILE_PBKDF2_ITERATIONS = 600000;

// The most work the pass phrase of an encrypted key may cost: a key that
// asks for more is refused before anything is derived, so that a key file
// cannot hold a run for minutes. 10,000,000 iterations (PBKDF2, PBES1,
// PKCS#12) take some seconds, 16 times what key files are encrypted with
// here; scrypt's N*r*p of 2^23 (64 times OpenSSL's N 16384, r 8, p 1) costs
// about as much. Its memory, 128*r*(N+p+2) bytes, is bounded at OpenSSL's
// own cap of 32 MiB, checked here so that the refusal names it.
inline constexpr std::uint64_t MAX_KEY_DERIVATION_ITERATIONS = 10000000;
inline constexpr std::uint64_t MAX_SCRYPT_WORK = std::uint64_t{1} << 23;
inline constexpr std::uint64_t MAX_SCRYPT_MEMORY = std::uint64_t{32} << 20;

// The PKCS#8 "ENCRYPTED PRIVATE KEY" PEM text of `key` under `passphrase`,
// in wiped memory. `iterations` is there for callers whose point is not the
// cost (tests); every command encrypts at the default.
SecretBytes encode_encrypted_private_key(EVP_PKEY* key, const SecretBytes& passphrase,
                                         int iterations = KEY_FILE_PBKDF2_ITERATIONS);

// The raw public key X||Y of `key`.
std::vector<std::uint8_t> raw_public_key(const EVP_PKEY* key);

// A P-256 public key from its raw form; null when the form is not 64 bytes or
// the point is not on the curve.
Pkey public_key_from_raw(std::span<const std::uint8_t> raw);

// The raw r||s of a DER ECDSA signature.
std::vector<std::uint8_t> der_to_raw(std::span<const unsigned char> der);

// The DER form of a raw r||s; empty when the raw form is not 64 bytes.
std::vector<unsigned char> raw_to_der(std::span<const std::uint8_t> raw);

// The raw r||s of a P-256 signature made elsewhere (a signing server, a cloud
// key service): exactly 64 bytes are r||s as they are; anything else must be
// an ECDSA-Sig-Value in strict DER, every length and INTEGER in its one
// shortest form and nothing after it. r and s must both lie in [1, n-1], n the
// order of P-256, which also refuses the wider values of another curve.
// Fails with the reason, `source` naming the signature.
std::vector<std::uint8_t> signature_from_outside(std::span<const std::uint8_t> bytes,
                                                 const std::string& source);

}  // namespace vorlax
