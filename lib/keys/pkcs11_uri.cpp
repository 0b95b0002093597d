#include "keys/pkcs11_uri.h"

#include <p11-kit/pkcs11.h>
#include <p11-kit/uri.h>

#include <cstring>

#include "base/error.h"
#include "keys/key_codec.h"
#include "keys/secret_memory.h"
#include "os/file_io.h"
#include "os/trusted_file.h"

namespace vorlax {

namespace {

// A PIN file holds one short line; anything longer is not a PIN file.
constexpr std::size_t MAX_PIN_FILE_SIZE = 4096;

P11KitUri* as_uri(void* handle) {
    return static_cast<P11KitUri*>(handle);
}

std::optional<std::string> text_of(const char* value) {
    if (!value) return std::nullopt;
    return std::string(value);
}

// The PIN file at `path`, read only when no one but its owner (root or the
// user) may write it, nor read it: anyone else could set the PIN the token
// is given, or log in with it.
SecretBytes read_pin_file(const std::string& path) {
    guard_key_material();
    const OpenedFile file = open_file_to_trust(path);
    if (const auto why = why_untrusted_secret(file)) throw Error("PIN file " + path + " refused: " + *why);
    SecretBytes pin =
        read_secret_file(file, path, MAX_PIN_FILE_SIZE, path + ": not a PIN file (larger than 4 KiB)");
    // One line end only: a token takes every other byte as part of the PIN.
    if (!pin.empty() && pin.back() == '\n') {
        pin.pop_back();
        if (!pin.empty() && pin.back() == '\r') pin.pop_back();
    }
    return pin;
}

}  // namespace

Pkcs11Uri::Pkcs11Uri(const std::string& text) : uri_(p11_kit_uri_new()) {
    if (!uri_) throw Error("Cannot parse a PKCS#11 URI: out of memory");
    const int rc = p11_kit_uri_parse(text.c_str(), P11_KIT_URI_FOR_ANY, as_uri(uri_));
    if (rc != P11_KIT_URI_OK) {
        p11_kit_uri_free(as_uri(uri_));
        // The text may carry a PIN: the message names the fault only.
        throw Error(std::string("Not a valid PKCS#11 URI (") + p11_kit_uri_message(rc) + ")");
    }
}

Pkcs11Uri::~Pkcs11Uri() {
    p11_kit_uri_free(as_uri(uri_));
}

std::optional<std::string> Pkcs11Uri::module_path() const {
    return text_of(p11_kit_uri_get_module_path(as_uri(uri_)));
}

std::optional<std::string> Pkcs11Uri::module_name() const {
    return text_of(p11_kit_uri_get_module_name(as_uri(uri_)));
}

std::optional<std::string> Pkcs11Uri::object_label() const {
    const CK_ATTRIBUTE* label = p11_kit_uri_get_attribute(as_uri(uri_), CKA_LABEL);
    if (!label) return std::nullopt;
    return std::string(static_cast<const char*>(label->pValue), label->ulValueLen);
}

std::optional<std::vector<std::uint8_t>> Pkcs11Uri::object_id() const {
    const CK_ATTRIBUTE* id = p11_kit_uri_get_attribute(as_uri(uri_), CKA_ID);
    if (!id) return std::nullopt;
    const auto* bytes = static_cast<const std::uint8_t*>(id->pValue);
    return std::vector<std::uint8_t>(bytes, bytes + id->ulValueLen);
}

std::optional<std::string> Pkcs11Uri::token_label() const {
    const CK_TOKEN_INFO* info = p11_kit_uri_get_token_info(as_uri(uri_));
    // p11-kit leaves a field the URI does not give all zero.
    if (!info || info->label[0] == 0) return std::nullopt;
    std::string label(reinterpret_cast<const char*>(info->label), sizeof info->label);
    label.erase(label.find_last_not_of(' ') + 1);
    return label;
}

std::optional<SecretBytes> Pkcs11Uri::pin() const {
    if (const char* value = p11_kit_uri_get_pin_value(as_uri(uri_)))
        return SecretBytes(value, value + std::strlen(value));
    if (const char* source = p11_kit_uri_get_pin_source(as_uri(uri_)))
        return read_pin_file(pin_source_path(source));
    return std::nullopt;
}

}  // namespace vorlax
