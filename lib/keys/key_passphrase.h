#pragma once

#include <cstddef>
#include <string>

#include "keys/openssl_handles.h"

namespace vorlax {

// The environment variable that names a file holding the pass phrase of
// private key files, for runs without a terminal (a CI job, a service).
inline constexpr const char* PASSPHRASE_FILE_VARIABLE = "VORLAX_KEY_PASSPHRASE_FILE";

// The pass phrase of the encrypted key file `key`: the one line of the file
// VORLAX_KEY_PASSPHRASE_FILE names (its line end dropped; the file trusted
// only as a PIN file is: written and read by no one but its owner), else
// typed without echo on the controlling terminal. Never the command line,
// never standard input. Neither to be had fails with one line that says so.
SecretBytes key_passphrase(const std::string& key);

// What "wrong pass phrase" adds for the phrase `tried` when the pass phrase
// file gave it and it ends in spaces (as `echo phrase > file` writes in cmd):
// that they are part of it. Empty otherwise; the phrase itself is never shown.
std::string wrong_passphrase_note(const SecretBytes& tried);

// The shortest pass phrase a new key file is encrypted with, in characters
// (UTF-8 code points): the least that NIST SP 800-63B asks of a secret that
// a user chooses.
inline constexpr std::size_t MIN_NEW_PASSPHRASE = 8;

// The pass phrase a new key file `key` is encrypted with: from the same file,
// else typed twice on the terminal, the two lines alike. An empty one fails,
// and so does one shorter than MIN_NEW_PASSPHRASE.
SecretBytes new_key_passphrase(const std::string& key);

}  // namespace vorlax
