// RFC 7512 PKCS#11 URIs read by this project, where p11-kit is not built
// (Windows). It reads what p11-kit reads, only more strictly: a URI it takes
// gives the same parts p11-kit gives, and one it might read otherwise than
// p11-kit (blanks, which p11-kit drops; an attribute twice; an unknown path
// attribute, with which p11-kit matches nothing) is refused in one line.
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/error.h"
#include "keys/pkcs11_uri.h"
#include "keys/pkcs11_uri_reader.h"

namespace vorlax {

namespace {

// Must stay lower case: the constructor lowers only the characters of the URI before comparing, so
// "PKCS11:" is taken as well.
constexpr std::string_view SCHEME = "pkcs11:";

// The attributes of the path (what to match) and of the query (how to reach
// it) that this tool knows. Other query attributes are ignored, as RFC 7512
// lets a consumer do.
constexpr std::string_view PATH_ATTRIBUTES[] = {
    "token",           "manufacturer", "serial", "model", "library-manufacturer", "library-description",
    "library-version", "object",       "type",   "id",    "slot-manufacturer",    "slot-description",
    "slot-id"};
constexpr std::string_view QUERY_ATTRIBUTES[] = {"pin-source", "pin-value", "module-name", "module-path"};

// What the handle of a Pkcs11Uri points to in this reader: decoded values under their decoded
// names, path and query apart. The transparent std::less<> lets a string_view be looked up without
// building a string.
struct Parts {
    std::map<std::string, std::string, std::less<>> path;
    std::map<std::string, std::string, std::less<>> query;
};

// The cast holds because the constructor stores nothing but a complete Parts in the handle. The
// reference is good only as long as `uri` lives.
const Parts& parts_of(const Pkcs11Uri& uri) {
    return *static_cast<const Parts*>(uri.handle());
}

[[noreturn]] void refuse(const std::string& why) {
    // The text may carry a PIN: the message names the fault only.
    throw Error("Not a valid PKCS#11 URI (" + why + ")");
}

// Gives -1 for a character that is no hex digit, which callers test before they use the value.
// Both cases count: 'B' is lowered to 'b' and gives 1 + 10 = 11.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    const char lower = ascii_lower(c);
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

// Decodes in a single pass, so what an encoding yields is not decoded again: "%2541" becomes
// "%41", not "A". A blank is refused as written but comes through as "%20".
std::string decoded(std::string_view text) {
    std::string value;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')
            refuse("a blank must be written %20");
        if (c != '%') {
            value += c;
            continue;
        }
        // The length test comes first so that a text ending in "%4" is refused before anything
        // past its end is read. For "%2F" the result is 2 * 16 + 15 = 47, which is '/'.
        if (i + 2 >= text.size() || hex_digit(text[i + 1]) < 0 || hex_digit(text[i + 2]) < 0)
            refuse("a % that starts no percent-encoding");
        value += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
        i += 2;
    }
    return value;
}

// Compares exactly, letter case included, so "Token" is not known. The array size is deduced, so a
// list can grow without a count to update.
template <std::size_t N>
bool known(std::string_view name, const std::string_view (&names)[N]) {
    return std::ranges::find(names, name) != std::end(names);
}

// Reads the attributes of `text`, split at `separator`, into `into`.
void read_attributes(std::string_view text, char separator, bool in_path,
                     std::map<std::string, std::string, std::less<>>& into) {
    // The text is split before it is decoded, so an encoded separator stays part of its value:
    // "object=a%3Bb" is one attribute with the value "a;b".
    while (!text.empty()) {
        const std::size_t end = text.find(separator);
        const std::string_view attribute = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // "a=1;;b=2" and a leading separator are refused here. A trailing one is accepted, because
        // the rest is then empty and the loop ends first.
        if (attribute.empty()) {
            if (end == std::string_view::npos) break;
            refuse("an empty attribute");
        }
        // Only the first '=' divides name from value, so "pin-value=a=b" gives the value "a=b".
        const std::size_t equals = attribute.find('=');
        if (equals == std::string_view::npos) refuse("an attribute without =");
        const std::string name = decoded(attribute.substr(0, equals));
        // Decoded before the name is looked up, so bad encoding is refused even in a query
        // attribute that is then ignored.
        std::string value = decoded(attribute.substr(equals + 1));
        if (in_path ? !known(name, PATH_ATTRIBUTES) : !known(name, QUERY_ATTRIBUTES)) {
            // Named only when it is a name: the text may carry a PIN.
            if (in_path)
                refuse(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == std::string::npos
                           ? "unknown path attribute " + name
                           : std::string("an unknown path attribute"));
            continue;
        }
        // emplace keeps the first entry and reports false for a second one. Names are compared
        // decoded, so "%74oken" and "token" are the same attribute.
        if (!into.emplace(name, std::move(value)).second) refuse(name + " given twice");
    }
}

// Checks path values only, and after decoding, so lengths count real bytes: "%20" is one. An
// attribute that is not given passes. The version match relies on these checks when it converts
// text to numbers.
void check_values(const Parts& parts) {
    if (const auto type = parts.path.find("type"); type != parts.path.end()) {
        constexpr std::string_view TYPES[] = {"public", "private", "cert", "secret-key", "data"};
        if (!known(type->second, TYPES)) refuse("unknown object type");
    }
    // p11-kit takes a text longer than the field it is compared with for one
    // that matches nothing at all, not even another module or slot.
    constexpr std::pair<std::string_view, std::size_t> FIELDS[] = {{"token", 32},
                                                                   {"manufacturer", 32},
                                                                   {"serial", 16},
                                                                   {"model", 16},
                                                                   {"library-manufacturer", 32},
                                                                   {"library-description", 32},
                                                                   {"slot-manufacturer", 32},
                                                                   {"slot-description", 64}};
    // A value that fills its field exactly is allowed: a token label of 32 bytes passes, one of 33
    // is refused.
    for (const auto& [name, size] : FIELDS)
        if (const auto value = parts.path.find(name);
            value != parts.path.end() && value->second.size() > size)
            refuse(std::string(name) + " is longer than " + std::to_string(size) + " bytes");
    // Nine digits at most keeps the largest value, 999999999, within a 32-bit unsigned long, so a
    // later std::stoul cannot overflow.
    const auto number = [](std::string_view text) {
        return !text.empty() && text.size() <= 9 &&
               text.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // "2.40" is checked as "2" and "40". "2." fails because its minor part is empty, and "2.4.1"
    // because "4.1" is not all digits.
    if (const auto version = parts.path.find("library-version"); version != parts.path.end()) {
        const std::string& v = version->second;
        const std::size_t dot = v.find('.');
        if (!number(std::string_view(v).substr(0, dot)) ||
            (dot != std::string::npos && !number(std::string_view(v).substr(dot + 1))))
            refuse("library-version is not MAJOR or MAJOR.MINOR");
    }
    if (const auto slot = parts.path.find("slot-id"); slot != parts.path.end() && !number(slot->second))
        refuse("slot-id is not a number");
}

// Tells an absent attribute from an empty one: "token=" gives an empty string, not nullopt. The
// text is copied, so the result does not depend on the map.
std::optional<std::string> given(const std::map<std::string, std::string, std::less<>>& attributes,
                                 std::string_view name) {
    const auto found = attributes.find(name);
    if (found == attributes.end()) return std::nullopt;
    return found->second;
}

// Whether the space-padded `field` holds `value`, as a token's fixed-size
// texts are compared: a value the URI does not give matches anything.
bool field_matches(const std::map<std::string, std::string, std::less<>>& path, std::string_view name,
                   const CK_UTF8CHAR* field, std::size_t size) {
    const auto value = given(path, name);
    if (!value) return true;
    if (value->size() > size) return false;
    // Padding the value to the full field makes this an exact match rather than a prefix match:
    // "abc" against a 16-byte field is compared as "abc" and 13 blanks. An empty value therefore
    // matches only a field of blanks.
    std::string padded = *value;
    padded.resize(size, ' ');
    return std::memcmp(padded.data(), field, size) == 0;
}

}  // namespace

Pkcs11Uri::Pkcs11Uri(const std::string& text) {
    // The size is tested first because std::equal reads as many characters of `text` as the scheme
    // has.
    if (text.size() < SCHEME.size() || !std::equal(SCHEME.begin(), SCHEME.end(), text.begin(),
                                                   [](char s, char t) { return s == ascii_lower(t); }))
        refuse("no pkcs11: scheme");
    // Held by a unique_ptr while parsing, since any refusal below throws and the destructor of
    // Pkcs11Uri would not run to free it.
    auto parts = std::make_unique<Parts>();
    // Searched before decoding, so a '#' inside a value has to be written %23.
    std::string_view rest = std::string_view(text).substr(SCHEME.size());
    // A fragment means nothing to a PKCS#11 URI.
    if (rest.find('#') != std::string_view::npos) refuse("a fragment");
    // The first '?' ends the path; later ones belong to the query. Both parts may be empty, so
    // "pkcs11:" alone is accepted and restricts nothing.
    const std::size_t question = rest.find('?');
    read_attributes(rest.substr(0, question), ';', true, parts->path);
    if (question != std::string_view::npos)
        read_attributes(rest.substr(question + 1), '&', false, parts->query);
    check_values(*parts);
    // Ownership passes to the handle only after every check, so a constructed object has a valid
    // Parts.
    uri_ = parts.release();
}

Pkcs11Uri::~Pkcs11Uri() {
    // The cast back to the real type is needed for the maps to be destroyed; a void pointer
    // carries no destructor.
    delete static_cast<Parts*>(uri_);  // NOLINT(cppcoreguidelines-owning-memory): owned through handle()
}

std::optional<std::string> Pkcs11Uri::module_path() const {
    return given(parts_of(*this).query, "module-path");
}

std::optional<std::string> Pkcs11Uri::module_name() const {
    return given(parts_of(*this).query, "module-name");
}

std::optional<std::string> Pkcs11Uri::object_label() const {
    return given(parts_of(*this).path, "object");
}

// The id is binary and taken byte for byte after decoding: "id=%01%A0" gives the two bytes 0x01
// and 0xA0.
std::optional<std::vector<std::uint8_t>> Pkcs11Uri::object_id() const {
    const auto id = given(parts_of(*this).path, "id");
    if (!id) return std::nullopt;
    return std::vector<std::uint8_t>(id->begin(), id->end());
}

std::optional<std::string> Pkcs11Uri::token_label() const {
    auto label = given(parts_of(*this).path, "token");
    // Trailing blanks are padding in a token's label, so they are dropped here as the p11-kit
    // reader drops them. With blanks only, npos + 1 is 0 and the label becomes empty.
    if (label) label->erase(label->find_last_not_of(' ') + 1);
    return label;
}

// An empty pin-value still counts as given: it yields an empty PIN, and pin-source is not
// consulted.
std::optional<SecretBytes> Pkcs11Uri::pin() const {
    const Parts& parts = parts_of(*this);
    if (const auto value = given(parts.query, "pin-value")) return SecretBytes(value->begin(), value->end());
    if (const auto source = given(parts.query, "pin-source")) return read_pin_file(pin_source_path(*source));
    return std::nullopt;
}

// The texts are compared first, then the version, which needs numbers because the module reports
// it as two bytes and not as padded text.
bool uri_matches(const Pkcs11Uri& uri, const CK_INFO& module) {
    const auto& path = parts_of(uri).path;
    if (!field_matches(path, "library-manufacturer", module.manufacturerID, sizeof module.manufacturerID) ||
        !field_matches(path, "library-description", module.libraryDescription,
                       sizeof module.libraryDescription))
        return false;
    const auto version = given(path, "library-version");
    if (!version) return true;
    const std::size_t dot = version->find('.');
    // check_values has let through only digits here, so the conversion cannot throw. Without a
    // dot, substr(0, npos) takes the whole text.
    const unsigned long major = std::stoul(version->substr(0, dot));
    // A missing minor number means 0, not any: "library-version=2" matches 2.0 but not 2.40.
    const unsigned long minor = dot == std::string::npos ? 0 : std::stoul(version->substr(dot + 1));
    // Compared at full width, so 300 matches no module; narrowed to a byte it would become 44.
    return module.libraryVersion.major == major && module.libraryVersion.minor == minor;
}

// Both texts must match; a URI that gives neither accepts every slot.
bool uri_matches(const Pkcs11Uri& uri, const CK_SLOT_INFO& slot) {
    const auto& path = parts_of(uri).path;
    return field_matches(path, "slot-description", slot.slotDescription, sizeof slot.slotDescription) &&
           field_matches(path, "slot-manufacturer", slot.manufacturerID, sizeof slot.manufacturerID);
}

// All four texts must agree, each against the size of its own field. Giving more attributes
// narrows the choice, and a URI with none of them matches every token.
bool uri_matches(const Pkcs11Uri& uri, const CK_TOKEN_INFO& token) {
    const auto& path = parts_of(uri).path;
    return field_matches(path, "token", token.label, sizeof token.label) &&
           field_matches(path, "manufacturer", token.manufacturerID, sizeof token.manufacturerID) &&
           field_matches(path, "model", token.model, sizeof token.model) &&
           field_matches(path, "serial", token.serialNumber, sizeof token.serialNumber);
}

}  // namespace vorlax
