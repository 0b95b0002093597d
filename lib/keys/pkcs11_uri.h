#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/openssl_handles.h"

namespace vorlax {

// A key on a PKCS#11 token named by its RFC 7512 URI. Parsing is p11-kit's
// where the build has it (pkcs11_uri.cpp), and this project's own on Windows
// (pkcs11_uri_parts.cpp); this class keeps the parsed URI for matching
// modules, slots and tokens (keys/pkcs11_uri_reader.h), and reads the parts
// p11-kit leaves to its callers: the module to load and the PIN.
class Pkcs11Uri {
public:
    // Parses `text`, which begins with "pkcs11:"; a malformed URI is refused.
    explicit Pkcs11Uri(const std::string& text);
    ~Pkcs11Uri();
    Pkcs11Uri(const Pkcs11Uri&) = delete;
    Pkcs11Uri& operator=(const Pkcs11Uri&) = delete;

    // The parsed URI (p11-kit's P11KitUri*, or the parts pkcs11_uri_parts.cpp
    // read), for the matching functions.
    void* handle() const { return uri_; }

    std::optional<std::string> module_path() const;
    std::optional<std::string> module_name() const;
    // The object label (`object=`), the object id (`id=`) as bytes.
    std::optional<std::string> object_label() const;
    std::optional<std::vector<std::uint8_t>> object_id() const;
    // The token label (`token=`), as the URI gives it.
    std::optional<std::string> token_label() const;

    // The PIN the URI itself gives: `pin-value`, else the file `pin-source`
    // names (a file: URI or a plain path) with one trailing LF or CR LF dropped.
    std::optional<SecretBytes> pin() const;

private:
    void* uri_ = nullptr;
};

// True when a key argument names a token key rather than a file; a file whose
// name begins with "pkcs11:" is given as "./pkcs11:...".
bool names_token_key(std::string_view key);

// The path of a `file:` URI (its "//" or "//localhost" authority dropped,
// percent-decoded), or `source` itself when it is a plain path.
std::string pin_source_path(std::string_view source);

// The PIN in the file at `path` (a pin-source), read only when no one but its
// owner (the system or the user) may write it, nor read it: anyone else could
// set the PIN the token is given, or log in with it. One trailing LF or CR LF
// is dropped.
SecretBytes read_pin_file(const std::string& path);

// A key argument as it may be shown (reports, warnings, errors): when p11-kit
// would read `text` as a PKCS#11 URI, the value of each of its pin-value
// attributes becomes "***", and the rest stays as written, percent-encoding
// included. Any other text (a key file's name) comes back unchanged. The key
// is found in any letter case, percent-encoded or with blanks inside it.
std::string shown_uri(std::string_view text);

// `message` with every pin-value in it hidden as shown_uri hides it, wherever
// it stands (a usage error quoting the command line, say). One that follows no
// attribute separator is hidden to the end of the message.
std::string shown_message(std::string_view message);

}  // namespace vorlax
