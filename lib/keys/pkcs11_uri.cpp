/*
 * Reads PKCS#11 URIs through p11-kit. The constructor has the library allocate a URI object and
 * parse the text into it, the void pointer of Pkcs11Uri holds that object, and the destructor
 * frees it. The accessors and the matching functions cast the pointer back and ask the library on
 * each call, so nothing parsed is kept twice. Values leave as copies the caller owns, and an
 * attribute the URI does not give comes back as an empty optional.
 */
#include "keys/pkcs11_uri.h"

#include <p11-kit/pkcs11.h>
#include <p11-kit/uri.h>

#include <cstring>

#include "base/error.h"
#include "keys/pkcs11_uri_reader.h"

namespace vorlax {

namespace {

P11KitUri* as_uri(void* handle) {
    return static_cast<P11KitUri*>(handle);
}

std::optional<std::string> text_of(const char* value) {
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

Pkcs11Uri::Pkcs11Uri(const std::string& text) : uri_(p11_kit_uri_new()) {
    if (!uri_) throw Error("Cannot parse a PKCS#11 URI: out of memory");
    const int rc = p11_kit_uri_parse(text.c_str(), P11_KIT_URI_FOR_ANY, as_uri(uri_));
    if (rc != P11_KIT_URI_OK) {
        // A destructor does not run for an object whose constructor throws, so the handle is freed
        // here by hand.
        p11_kit_uri_free(as_uri(uri_));
        // The text may carry a PIN: the message names the fault only.
        throw Error(std::string("Not a valid PKCS#11 URI (") + p11_kit_uri_message(rc) + ")");
    }
}

Pkcs11Uri::~Pkcs11Uri() {
    p11_kit_uri_free(as_uri(uri_));
}

bool uri_matches(const Pkcs11Uri& uri, const CK_INFO& module) {
    return p11_kit_uri_match_module_info(as_uri(uri.handle()), &module) != 0;
}

bool uri_matches(const Pkcs11Uri& uri, const CK_SLOT_INFO& slot) {
    return p11_kit_uri_match_slot_info(as_uri(uri.handle()), &slot) != 0;
}

bool uri_matches(const Pkcs11Uri& uri, const CK_TOKEN_INFO& token) {
    return p11_kit_uri_match_token_info(as_uri(uri.handle()), &token) != 0;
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
    // An attribute value is counted, not NUL-terminated, so its length has to go with the pointer.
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
    // The field is padded with blanks and has no terminating NUL, so its size bounds the copy.
    // "prod" and 28 blanks become "prod"; a label of blanks only becomes empty, since npos + 1 is
    // 0.
    std::string label(reinterpret_cast<const char*>(info->label), sizeof info->label);
    label.erase(label.find_last_not_of(' ') + 1);
    return label;
}

std::optional<SecretBytes> Pkcs11Uri::pin() const {
    // The value in the URI wins: a pin-source file is opened only when there is no pin-value.
    if (const char* value = p11_kit_uri_get_pin_value(as_uri(uri_)))
        return SecretBytes(value, value + std::strlen(value));
    if (const char* source = p11_kit_uri_get_pin_source(as_uri(uri_)))
        return read_pin_file(pin_source_path(source));
    return std::nullopt;
}

}  // namespace vorlax
