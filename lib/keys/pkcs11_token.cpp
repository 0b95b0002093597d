/*
 * Finds, uses and creates EC P-256 keys on the PKCS#11 token a URI names. A TokenKey loads the
 * modules, settles on a single matching token, opens a session and logs in as its caller asked;
 * signing, public key lookup and key generation each work through one. A public key object is only
 * a claim until a signature by the private key verifies with it. For a signature, the message is
 * hashed here, the token signs the digest, and the result is verified before it is returned.
 */
#include "keys/pkcs11_token.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <utility>

#include "base/error.h"
#include "base/hex_text.h"
#include "console/yes_no_prompt.h"
#include "keys/pkcs11_module.h"
#include "keys/pkcs11_uri.h"
#include "keys/pkcs11_uri_reader.h"
#include "keys/secret_memory.h"
#include "os/file_io.h"
#include "os/terminal.h"

namespace vorlax {

// Codes not listed are printed in hex: the value 5 gives "CKR 0x00000005". Even the sixteen digits
// of a 64-bit code fit the buffer.
std::string pkcs11_rv_text(CK_RV rv) {
    switch (rv) {
        case CKR_PIN_INCORRECT:
            return "CKR_PIN_INCORRECT";
        case CKR_PIN_LOCKED:
            return "CKR_PIN_LOCKED";
        case CKR_TOKEN_NOT_PRESENT:
            return "CKR_TOKEN_NOT_PRESENT";
        case CKR_MECHANISM_INVALID:
            return "CKR_MECHANISM_INVALID";
        case CKR_KEY_TYPE_INCONSISTENT:
            return "CKR_KEY_TYPE_INCONSISTENT";
        case CKR_USER_NOT_LOGGED_IN:
            return "CKR_USER_NOT_LOGGED_IN";
        case CKR_TEMPLATE_INCONSISTENT:
            return "CKR_TEMPLATE_INCONSISTENT";
        case CKR_DEVICE_ERROR:
            return "CKR_DEVICE_ERROR";
        default:
            break;
    }
    char code[32];
    std::snprintf(code, sizeof code, "CKR 0x%08lX", static_cast<unsigned long>(rv));
    return code;
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// The DER of the P-256 curve's object identifier, as CKA_EC_PARAMS holds it.
constexpr std::uint8_t P256_PARAMS[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::size_t POINT_SIZE = 1 + P256_RAW_SIZE;  // 04||X||Y
constexpr std::size_t NEW_ID_SIZE = 16;
constexpr std::size_t MAX_TYPED_PIN = 256;
constexpr const char* PIN_VARIABLE = "VORLAX_PKCS11_PIN";

// Turns a failed call into an error that ends in its code: "Cannot sign" with CKR_PIN_LOCKED reads
// "Cannot sign (CKR_PIN_LOCKED)".
void check(CK_RV rv, const std::string& what) {
    if (rv != CKR_OK) throw Error(what + " (" + pkcs11_rv_text(rv) + ")");
}

// PKCS#11 pads these fixed-size fields with blanks and adds no null, so the size must be passed.
// "PIV   " becomes "PIV"; in an all-blank field npos + 1 wraps to 0 and the whole text is erased.
std::string padded_text(const CK_UTF8CHAR* field, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(field), size);
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// A candidate token. `module` is borrowed from Pkcs11Modules and is valid only while that object
// lives.
struct TokenSlot {
    CK_FUNCTION_LIST* module = nullptr;
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO info{};
    std::string label;
};

// Accepts exactly one match among the tokens present. A module or slot that fails a query or does
// not fit the URI is passed over, so one failing module does not hide a token on another.
TokenSlot find_token(const Pkcs11Modules& modules, const Pkcs11Uri& uri) {
    std::vector<TokenSlot> found;
    for (CK_FUNCTION_LIST* module : modules.chosen()) {
        CK_INFO module_info{};
        if (module->C_GetInfo(&module_info) != CKR_OK || !uri_matches(uri, module_info)) continue;
        CK_ULONG count = 0;
        // The null buffer asks only for the number of slots; the second call fills the list and
        // may report fewer, hence the resize.
        if (module->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) continue;
        std::vector<CK_SLOT_ID> slots(count);
        if (module->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) continue;
        slots.resize(count);
        for (CK_SLOT_ID slot : slots) {
            CK_SLOT_INFO slot_info{};
            TokenSlot token{module, slot, {}, {}};
            // A token not initialized yet (a free slot) holds no key to match.
            if (module->C_GetSlotInfo(slot, &slot_info) != CKR_OK || !uri_matches(uri, slot_info) ||
                module->C_GetTokenInfo(slot, &token.info) != CKR_OK ||
                (token.info.flags & CKF_TOKEN_INITIALIZED) == 0 || !uri_matches(uri, token.info))
                continue;
            token.label = padded_text(token.info.label, sizeof token.info.label);
            found.push_back(token);
        }
    }
    if (found.empty()) {
        const auto label = uri.token_label();
        throw Error(label ? "Token not present: " + *label : std::string("No token matches the PKCS#11 URI"));
    }
    // Taking the first of several would let slot order decide which token receives the PIN.
    if (found.size() > 1) {
        std::string names;
        for (const TokenSlot& t : found)
            names += (names.empty() ? "" : ", ") + t.label;
        throw Error("Several tokens match the PKCS#11 URI: " + names);
    }
    return found.front();
}

// The PIN the environment gives, if any. The tool reads its environment on one thread only.
const char* pin_from_environment() {
    return std::getenv(PIN_VARIABLE);  // NOLINT(concurrency-mt-unsafe)
}

// The PIN the URI or the environment gives, in that order.
std::optional<SecretBytes> given_pin(const Pkcs11Uri& uri) {
    if (auto pin = uri.pin()) return pin;
    if (const char* env = pin_from_environment()) return SecretBytes(env, env + std::strlen(env));
    return std::nullopt;
}

// The PIN typed on the controlling terminal, as ssh and sudo ask for theirs:
// standard output may be a log, standard input a pipe.
SecretBytes typed_pin(const std::string& token, bool may_ask) {
    SecretBytes typed(MAX_TYPED_PIN);
    const std::optional<std::size_t> size =
        may_ask ? read_secret_line("PIN for token " + token + ": ", typed) : std::nullopt;
    if (!size)
        throw Error("No PIN for token " + token + ": give pin-value or pin-source in the URI, set " +
                    PIN_VARIABLE + ", or run on a terminal");
    typed.resize(*size);
    return typed;
}

}  // namespace

// An open, logged-in session on the one token a URI names, and the key found on it.
struct TokenKey {
    // Logs in when the token wants it before private objects are shown, unless
    // `login_now` is false; the PIN is asked for only when `may_ask`.
    TokenKey(const std::string& text, bool read_write, bool may_ask, bool login_now = true)
        : uri(text), modules(uri), token(find_token(modules, uri)) {
        f = token.module;
        // PKCS#11 requires CKF_SERIAL_SESSION on every session. Creating or destroying token
        // objects also needs CKF_RW_SESSION, which key generation asks for.
        CK_FLAGS flags = CKF_SERIAL_SESSION;
        if (read_write) flags |= CKF_RW_SESSION;
        check(f->C_OpenSession(token.slot, flags, nullptr, nullptr, &session),
              "Cannot open a session on token " + token.label);
        open = true;
        if (login_now && (token.info.flags & CKF_LOGIN_REQUIRED)) login(may_ask);
    }
    // This body runs before the members are destroyed, so the module is still loaded when the
    // session closes. `open` is set only after C_OpenSession succeeded.
    ~TokenKey() {
        if (open) f->C_CloseSession(session);
    }
    TokenKey(const TokenKey&) = delete;
    TokenKey& operator=(const TokenKey&) = delete;

    // guard_key_material must stay ahead of given_pin, so that it has run by the time a PIN is
    // fetched.
    void login(bool may_ask) const {
        guard_key_material();
        login_with(given_pin(uri), may_ask);
    }

    // Logs in with the PIN the URI or the environment gives, if any, when the
    // token wants a login; false when it wants one and none is at hand.
    bool login_if_pin_given() const {
        if ((token.info.flags & CKF_LOGIN_REQUIRED) == 0) return true;
        guard_key_material();
        std::optional<SecretBytes> pin = given_pin(uri);
        // Also false for a token with a PIN pad: this path never waits for someone to type.
        if (!pin) return false;
        login_with(std::move(pin), false);
        return true;
    }

    // A given PIN is used even on a token with its own PIN entry. Without one, a null PIN tells
    // such a token to collect it itself; for other tokens it is typed, or typed_pin throws.
    void login_with(std::optional<SecretBytes> pin, bool may_ask) const {
        CK_RV rv = CKR_OK;
        if (!pin && (token.info.flags & CKF_PROTECTED_AUTHENTICATION_PATH)) {
            rv = f->C_Login(session, CKU_USER, nullptr, 0);  // a PIN pad on the reader
        } else {
            if (!pin) pin = typed_pin(token.label, may_ask);
            rv = f->C_Login(session, CKU_USER, pin->data(), pin->size());
        }
        // The PIN is let go as soon as the token has answered, before any of the throws below.
        pin.reset();
        // Never tried again: a token locks itself after a few wrong PINs.
        if (rv == CKR_PIN_INCORRECT) throw Error("Wrong PIN for token " + token.label);
        if (rv == CKR_PIN_LOCKED) throw Error("The PIN of token " + token.label + " is locked");
        // Login state is shared by all of the process's sessions on a token, so another session
        // may have logged in already; that counts as success.
        if (rv != CKR_USER_ALREADY_LOGGED_IN) check(rv, "Cannot log in to token " + token.label);
    }

    // Collects handles in batches until one comes back empty: 40 matches take three calls, giving
    // 32, 8 and 0. The attributes hold pointers, so what they point to must outlive the call.
    std::vector<CK_OBJECT_HANDLE> find(std::vector<CK_ATTRIBUTE> match) const {
        check(f->C_FindObjectsInit(session, match.data(), match.size()),
              "Cannot search token " + token.label);
        std::vector<CK_OBJECT_HANDLE> found;
        CK_OBJECT_HANDLE batch[32];
        CK_ULONG count = 0;
        CK_RV rv = CKR_OK;
        while ((rv = f->C_FindObjects(session, batch, std::size(batch), &count)) == CKR_OK && count > 0)
            found.insert(found.end(), batch, batch + count);
        // Ended before `rv` is checked, because a search left active would make the session's next
        // C_FindObjectsInit fail.
        f->C_FindObjectsFinal(session);
        check(rv, "Cannot search token " + token.label);
        return found;
    }

    // The objects of `type` the URI's label and id select.
    std::vector<CK_OBJECT_HANDLE> find_keys(CK_OBJECT_CLASS type) const {
        // These copies must stay in scope until find returns, since the attributes point into
        // them. With neither label nor id, every visible object of the type matches.
        std::optional<std::string> label = uri.object_label();
        std::optional<Bytes> id = uri.object_id();
        std::vector<CK_ATTRIBUTE> match = {{CKA_CLASS, &type, sizeof type}};
        if (label) match.push_back({CKA_LABEL, label->data(), static_cast<CK_ULONG>(label->size())});
        if (id) match.push_back({CKA_ID, id->data(), static_cast<CK_ULONG>(id->size())});
        return find(match);
    }

    // Takes two calls: the first, with a null buffer, learns the length and the second fetches the
    // bytes. An attribute that is missing or withheld gives nullopt, while one that is present but
    // empty gives an empty value.
    std::optional<Bytes> attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        if (f->C_GetAttributeValue(session, object, &a, 1) != CKR_OK ||
            a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return std::nullopt;
        Bytes value(a.ulValueLen);
        a.pValue = value.data();
        if (f->C_GetAttributeValue(session, object, &a, 1) != CKR_OK) return std::nullopt;
        value.resize(a.ulValueLen);
        return value;
    }

    std::string name_of(CK_OBJECT_HANDLE object) const {
        const Bytes label = attribute(object, CKA_LABEL).value_or(Bytes());
        const Bytes id = attribute(object, CKA_ID).value_or(Bytes());
        std::string name(label.begin(), label.end());
        if (name.empty()) name = "(no label)";
        return id.empty() ? name : name + " (id " + hex_bytes(id) + ")";
    }

    // The one EC P-256 key among `keys`; several are refused, naming them.
    CK_OBJECT_HANDLE the_key(const std::vector<CK_OBJECT_HANDLE>& keys) const {
        // `keys` must not be empty, because front() below would then be undefined; callers test
        // for that first.
        if (keys.size() > 1) {
            std::string names;
            for (CK_OBJECT_HANDLE k : keys)
                names += (names.empty() ? "" : ", ") + name_of(k);
            throw Error("The PKCS#11 URI matches several keys on token " + token.label + ": " + names);
        }
        const CK_OBJECT_HANDLE key = keys.front();
        const auto key_type = attribute(key, CKA_KEY_TYPE);
        CK_KEY_TYPE ec = CKK_EC;
        if (!key_type || key_type->size() != sizeof ec || std::memcmp(key_type->data(), &ec, sizeof ec) != 0)
            throw Error("Key " + name_of(key) + " on token " + token.label + " is not an EC key");
        // The four-iterator std::equal compares lengths too, so a truncated or longer encoding is
        // refused.
        const auto params = attribute(key, CKA_EC_PARAMS);
        if (!params ||
            !std::equal(params->begin(), params->end(), std::begin(P256_PARAMS), std::end(P256_PARAMS)))
            throw Error("Key " + name_of(key) + " on token " + token.label + " is not on curve P-256");
        return key;
    }

    // X||Y from CKA_EC_POINT: DER OCTET STRING around 04||X||Y, or the bare point.
    std::optional<Bytes> point_of(CK_OBJECT_HANDLE object) const {
        const auto point = attribute(object, CKA_EC_POINT);
        if (!point) return std::nullopt;
        std::span<const std::uint8_t> bare(*point);
        // Both forms start with 0x04, once as the OCTET STRING tag and once as the
        // uncompressed-point marker, so length tells them apart: 67 bytes starting 04 41 lose two
        // header bytes, and 65 are taken as they are. The size test below comes before bare[0], so
        // an empty value is never indexed.
        if (bare.size() == POINT_SIZE + 2 && bare[0] == 0x04 && bare[1] == POINT_SIZE) bare = bare.subspan(2);
        if (bare.size() != POINT_SIZE || bare[0] != 0x04 || !public_key_from_raw(bare.subspan(1)))
            throw Error("Key " + name_of(object) + " on token " + token.label + " has a malformed EC point");
        return Bytes(bare.begin() + 1, bare.end());
    }

    // The raw r||s signature the token makes with `private_key` over `message`'s SHA-256 digest.
    Bytes sign(CK_OBJECT_HANDLE private_key, std::span<const std::uint8_t> message) const {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digest_size = 0;
        if (EVP_Digest(message.data(), message.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1)
            throw_openssl("Cannot hash the message");
        // CKM_ECDSA signs the digest it is given and hashes nothing itself, which is why the
        // message is hashed above.
        CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
        check(f->C_SignInit(session, &ecdsa, private_key), "Cannot start signing on token " + token.label);
        Bytes signature(P256_RAW_SIZE);
        CK_ULONG size = signature.size();
        check(f->C_Sign(session, digest, digest_size, signature.data(), &size),
              "Cannot sign on token " + token.label);
        // A shorter answer is cut to its real length so that the callers' size checks see it; the
        // min keeps a larger reported size from padding the result with zeros.
        signature.resize(std::min<std::size_t>(size, signature.size()));
        return signature;
    }

    // Proves that each of `publics` (a public key object, or the private key
    // itself for its CKA_EC_POINT) holds the public key of `private_key`: a
    // signature the private key makes over a fresh random message verifies
    // with it. Returns that public key; one that fails is refused by name.
    Bytes proven_public_key(CK_OBJECT_HANDLE private_key,
                            const std::vector<CK_OBJECT_HANDLE>& publics) const {
        Bytes challenge(32);
        if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1)
            throw_openssl("Cannot make a random message");
        // One signature serves all candidates, so the token signs once however many objects share
        // the id.
        const Bytes signature = sign(private_key, challenge);
        std::optional<Bytes> proven;
        for (CK_OBJECT_HANDLE object : publics) {
            const std::optional<Bytes> raw = point_of(object);
            // An object without a CKA_EC_POINT is skipped, but a single one that fails
            // verification refuses the whole call.
            if (!raw) continue;
            if (signature.size() != P256_RAW_SIZE || !verify_signature(*raw, challenge, signature))
                throw Error((object == private_key ? "The CKA_EC_POINT of private key " + name_of(object)
                                                   : "Public key object " + name_of(object)) +
                            " on token " + token.label + " does not belong to private key " +
                            name_of(private_key) +
                            ": a signature the private key made does not verify with it");
            proven = raw;
        }
        if (!proven)
            throw Error("Key " + name_of(private_key) + " on token " + token.label +
                        " has no public key object and no CKA_EC_POINT");
        return *proven;
    }

    // The proven public key of `private_key`: every public key object of its
    // CKA_ID, or else the private key's own CKA_EC_POINT.
    Bytes public_of_private(CK_OBJECT_HANDLE private_key) const {
        // Key and public objects are paired by CKA_ID; an absent or empty one cannot pair them, so
        // the private key's own point is used. Once objects of the id exist they alone decide, and
        // that point is no fallback.
        const auto id = attribute(private_key, CKA_ID);
        if (id && !id->empty()) {
            CK_OBJECT_CLASS pub = CKO_PUBLIC_KEY;
            Bytes key_id = *id;
            const auto found = find({{CKA_CLASS, &pub, sizeof pub},
                                     {CKA_ID, key_id.data(), static_cast<CK_ULONG>(key_id.size())}});
            if (!found.empty()) return proven_public_key(private_key, found);
        }
        return proven_public_key(private_key, {private_key});
    }

    std::string no_key() const {
        const auto label = uri.object_label();
        return label ? "Key " + *label + " not found on token " + token.label
                     : "No key matches the PKCS#11 URI on token " + token.label;
    }

    // Declaration order matters: `modules` is built from `uri`, and `token` from both. `token` and
    // `f` point into what `modules` owns.
    Pkcs11Uri uri;
    Pkcs11Modules modules;
    TokenSlot token;
    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE session = 0;
    bool open = false;
    // Filled in by TokenSigner alone; the other users of TokenKey leave these two at zero and
    // empty.
    CK_OBJECT_HANDLE private_key = 0;
    Bytes public_key;
};

// Opens a read-only session and may ask for the PIN. The public key is proven here, at the cost of
// one extra signature, so a mismatched pair shows up before anything is signed.
TokenSigner::TokenSigner(const std::string& uri) : key_(std::make_unique<TokenKey>(uri, false, true)) {
    const auto keys = key_->find_keys(CKO_PRIVATE_KEY);
    if (keys.empty()) throw Error(key_->no_key());
    key_->private_key = key_->the_key(keys);
    key_->public_key = key_->public_of_private(key_->private_key);
}

TokenSigner::~TokenSigner() = default;

// The check runs in this process against the public key proven at construction, so a damaged or
// short signature from the token ends in an error.
std::vector<std::uint8_t> TokenSigner::sign(std::span<const std::uint8_t> message) const {
    const TokenKey& k = *key_;
    Bytes signature = k.sign(k.private_key, message);
    // A signature the device would reject must never reach a package.
    if (signature.size() != P256_RAW_SIZE || !verify_signature(k.public_key, message, signature))
        throw Error("The signature of token " + k.token.label + " does not verify");
    return signature;
}

std::vector<std::uint8_t> TokenSigner::public_key() const {
    return key_->public_key;
}

// Prefers a public key object, which may be readable without a login, and proves it when no login
// is needed or a PIN is given. Without that, or without a private key, it returns the key with a
// warning; an empty text means proven. It never prompts on the terminal.
TokenPublicKey token_public_key(const std::string& uri) {
    TokenKey key(uri, false, false, false);
    const auto publics = key.find_keys(CKO_PUBLIC_KEY);
    if (!publics.empty()) {
        const CK_OBJECT_HANDLE pub = key.the_key(publics);
        if (auto raw = key.point_of(pub)) {
            if (key.login_if_pin_given()) {
                const auto keys = key.find_keys(CKO_PRIVATE_KEY);
                // Only `pub` is tested, not other objects of its id, because it is the key being
                // returned.
                if (!keys.empty()) return {key.proven_public_key(key.the_key(keys), {pub}), ""};
            }
            return {*raw, "the public key object " + key.name_of(pub) + " on token " + key.token.label +
                              " is unproven: a public key object can be replaced without the token's PIN "
                              "(give the PIN to prove it with its private key; a release gate should pin "
                              "the public key file)"};
        }
    }
    // Reached when no public key object matched or the one found has no point. The private key is
    // now needed, so a missing PIN is an error unless the token collects it itself.
    if (key.token.info.flags & CKF_LOGIN_REQUIRED) key.login(false);
    const auto keys = key.find_keys(CKO_PRIVATE_KEY);
    if (keys.empty()) throw Error(key.no_key());
    return {key.public_of_private(key.the_key(keys)), ""};
}

namespace {

// The key objects a new key of the URI replaces: those of its label, and of
// its id when it gives one. Another pair is never replaced along with the one
// meant, nor is an id another key holds given to the new pair.
std::vector<CK_OBJECT_HANDLE> key_to_replace(const TokenKey& key) {
    // Objects are grouped by CKA_ID, so a private and a public object with id 01 count as one key.
    // A further public object of that label with id 02 makes two, and the call is refused. Objects
    // without an id share the empty one.
    std::vector<CK_OBJECT_HANDLE> old = key.find_keys(CKO_PRIVATE_KEY);
    const auto old_public = key.find_keys(CKO_PUBLIC_KEY);
    old.insert(old.end(), old_public.begin(), old_public.end());
    std::vector<Bytes> old_ids;
    std::vector<std::string> old_names;
    for (CK_OBJECT_HANDLE o : old) {
        const Bytes id = key.attribute(o, CKA_ID).value_or(Bytes());
        if (std::find(old_ids.begin(), old_ids.end(), id) != old_ids.end()) continue;
        old_ids.push_back(id);
        old_names.push_back(key.name_of(o));
    }
    if (old_ids.size() > 1) {
        // Sorted so that the message does not depend on the order in which the token lists its
        // objects.
        std::sort(old_names.begin(), old_names.end());
        std::string names;
        for (const std::string& name : old_names)
            names += (names.empty() ? "" : ", ") + name;
        throw Error("The PKCS#11 URI names several keys on token " + key.token.label + ": " + names +
                    "; give the id of the one to replace (id=%..)");
    }
    // `old` matches label and id together, so the id is searched again without the label. If key
    // "a" holds id 01 and the URI asks for "b" with id 01, `old` is empty, the search finds "a",
    // and generation is refused.
    std::optional<Bytes> id = key.uri.object_id();
    if (!id) return old;
    // A second pair of this id would make either pair's public key ambiguous.
    for (CK_OBJECT_CLASS type : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY})
        for (CK_OBJECT_HANDLE o : key.find(
                 {{CKA_CLASS, &type, sizeof type}, {CKA_ID, id->data(), static_cast<CK_ULONG>(id->size())}}))
            if (std::find(old.begin(), old.end(), o) == old.end())
                throw Error("The id " + hex_bytes(*id) + " belongs to key " + key.name_of(o) + " on token " +
                            key.token.label + ": give the new key another id");
    return old;
}

}  // namespace

void generate_token_key(const std::string& uri, std::istream& in, std::ostream& out) {
    TokenKey key(uri, true, true);
    auto label = key.uri.object_label();
    if (!label || label->empty()) throw Error("The PKCS#11 URI must name the new key: object=NAME");
    const std::optional<Bytes> given_id = key.uri.object_id();
    if (given_id && given_id->empty()) throw Error("The PKCS#11 URI gives an empty id: give id=%.. or none");
    // Conflicts are settled before the question is asked and before any object changes, so
    // declining leaves the token's keys as they were.
    const std::vector<CK_OBJECT_HANDLE> old = key_to_replace(key);
    if (!old.empty() && !query_func("Key " + *label + " found on token " + key.token.label +
                                        ". Do you want to overwrite the key?",
                                    false, in, out)) {
        out << "Key generation aborted.\n";
        return;
    }

    Bytes id = given_id.value_or(Bytes(NEW_ID_SIZE));
    if (!given_id && RAND_bytes(id.data(), static_cast<int>(id.size())) != 1)
        throw_openssl("Cannot make a key id");
    // Named variables, because the templates store addresses that must stay valid until
    // C_GenerateKeyPair returns.
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    Bytes params(std::begin(P256_PARAMS), std::end(P256_PARAMS));
    // Sign-only: the token's defaults may allow decrypting, wrapping or deriving.
    std::vector<CK_ATTRIBUTE> public_template = {
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_ENCRYPT, &no, sizeof no},
        {CKA_WRAP, &no, sizeof no},
        {CKA_EC_PARAMS, params.data(), static_cast<CK_ULONG>(params.size())},
        {CKA_LABEL, label->data(), static_cast<CK_ULONG>(label->size())},
        {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())},
    };
    // Sensitive and not extractable: the token neither reveals the private value nor wraps it for
    // export. The id is the same as in the public template, and public_of_private later pairs the
    // two objects by it.
    std::vector<CK_ATTRIBUTE> private_template = {
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_SENSITIVE, &yes, sizeof yes},
        {CKA_EXTRACTABLE, &no, sizeof no},
        {CKA_SIGN, &yes, sizeof yes},
        {CKA_DECRYPT, &no, sizeof no},
        {CKA_UNWRAP, &no, sizeof no},
        {CKA_DERIVE, &no, sizeof no},
        {CKA_LABEL, label->data(), static_cast<CK_ULONG>(label->size())},
        {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())},
    };
    CK_MECHANISM generate = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE new_public = 0;
    CK_OBJECT_HANDLE new_private = 0;
    // `old` was collected before this call, so the new handles are not in it although they carry
    // the same label. If generation fails, check throws before any old object is destroyed.
    check(
        key.f->C_GenerateKeyPair(key.session, &generate, public_template.data(), public_template.size(),
                                 private_template.data(), private_template.size(), &new_public, &new_private),
        "Cannot generate a key pair on token " + key.token.label);
    // The old pair goes only once the new one exists.
    for (CK_OBJECT_HANDLE o : old)
        check(key.f->C_DestroyObject(key.session, o),
              "Cannot remove the old key " + *label + " from token " + key.token.label);
    out << "Generated private key on token " << key.token.label << " and stored it as: " << *label << '\n';
}

}  // namespace vorlax
