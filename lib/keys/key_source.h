#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "base/warnings.h"
#include "keys/signing.h"

namespace vorlax {

// The signer a private key argument names: a key on a PKCS#11 token when the
// text begins with "pkcs11:", else a key file. A known default key, compared
// by its public key for a token, is warned of on `out` first; a strict
// `warnings` then ends the run (UsageError).
std::unique_ptr<Signer> open_signer(const std::string& private_key, std::ostream& out,
                                    const Warnings& warnings = Warnings::none());

}  // namespace vorlax
