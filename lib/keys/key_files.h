#pragma once

#include <iosfwd>
#include <string>

#include "base/option_text.h"
#include "base/warnings.h"
#include "keys/key_codec.h"

namespace vorlax {

// Writes a new private key to `private_key_file`. Anything already at that
// path, a dangling link included, is replaced only when the user says so on
// `in`; "no" leaves it and reports the abort on `out`. With `encrypt` the key
// file is encrypted under a pass phrase (see new_key_passphrase), asked for
// once the path may be written; a key on a token cannot be. `iterations`
// (of PBKDF2) is there for tests whose point is not the cost.
void generate_private_key_file(const std::string& private_key_file, std::istream& in, std::ostream& out,
                               bool encrypt = false, int iterations = KEY_FILE_PBKDF2_ITERATIONS);

// Writes the raw public key of the key in `private_key` to `<public_key_file>.bin`
// and, when `code_file` is given, the same as C source, stamped with
// SOURCE_DATE_EPOCH in UTC when it is set, otherwise with the local time. A
// known default key is warned of on `out` first (a strict `warnings` ends the
// run there, before anything is written); the file's dump follows.
void generate_public_key_files(const std::string& public_key_file, const std::string& private_key,
                               const OptionText& code_file, std::ostream& out,
                               const Warnings& warnings = Warnings::none());

}  // namespace vorlax
