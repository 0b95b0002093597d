#pragma once

#include <iosfwd>
#include <string>

#include "base/option_text.h"
#include "base/warnings.h"

namespace vorlax {

// Signs an OTA package after it was built (`pack sign`): the package must
// pass inspect's checks; its dfu_setting.dat is replaced by the record signed
// with `private_key` (a key file or a "pkcs11:" URI), its CRC recomputed, and
// every other entry is carried over byte for byte. The result replaces
// `package` atomically, or goes to `output` when given; a failure leaves every
// existing file as it was. The default-key warning, then the new record's
// banner and dump, go to `out`; a strict `warnings` ends the run at that
// warning, before anything is written.
void sign_ota_package(const std::string& package, const std::string& private_key, const OptionText& output,
                      std::ostream& out, const Warnings& warnings = Warnings::none());

// What a signer elsewhere (a signing server, a cloud key service) signs
// (`pack digest`): the package is checked as sign_ota_package checks it, then
// the SHA-256 of its record's signed bytes (bytes 4 to 51) is printed on
// `out` in hex, or written raw (32 bytes) to `digest_output` when given;
// `message_output` receives the 48 signed bytes themselves.
void digest_ota_package(const std::string& package, const OptionText& digest_output,
                        const OptionText& message_output, std::ostream& out);

// Puts a signature made elsewhere into the package (`pack attach-signature`):
// the file `signature` holds r||s (64 bytes) or a strict DER ECDSA-Sig-Value
// (see signature_from_outside); it must verify over the checked package's
// record with `public_key` (a raw 64-byte key, a PEM key file, a boot
// settings record or a "pkcs11:" URI, as inspect takes it), or nothing is
// written. The package is then written as sign_ota_package writes it, and the
// output is the same. A token's public key object left unproven (see
// token_public_key) is told on `warnings`, and the known default key's public
// key shows the default-key banner, where a strict `warnings` ends the run
// before anything is written.
void attach_signature(const std::string& package, const std::string& signature, const std::string& public_key,
                      const OptionText& output, std::ostream& out, Warnings& warnings = Warnings::none());

}  // namespace vorlax
