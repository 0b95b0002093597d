/*
 * Makes, loads and uses P-256 keys through OpenSSL. A Signing object holds one current key, which
 * gen_key or load_key sets; sign, verify and get_vk throw until there is one. Signatures pass in
 * and out as raw r||s while OpenSSL works in DER, so sign_with and verify_with convert between the
 * two. The self-test uses a key pair of its own, and verify_signature needs only a raw public key,
 * no Signing object.
 */
#include "keys/signing.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <ostream>

#include "base/error.h"
#include "base/hex_text.h"
#include "keys/default_key_pem.h"
#include "os/file_io.h"

namespace vorlax {

namespace {

// OpenSSL 3.2 and later; older releases ignore unknown parameters silently.
constexpr const char* NONCE_TYPE_PARAM = "nonce-type";
constexpr unsigned int NONCE_TYPE_RFC6979 = 1;

Pkey generate_p256() {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    // Arrays rather than literals, because the OSSL_PARAM constructors take a pointer to non-const
    // char. The parameters only point at them, so they must live until set_params has run. A size
    // of 0 makes OpenSSL measure the string itself.
    char group[] = "P-256";
    char format[] = "uncompressed";
    char encoding[] = "named_curve";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, format, 0),
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, encoding, 0),
        OSSL_PARAM_construct_end(),
    };
    // Null on entry makes EVP_PKEY_generate allocate the key, which the returned Pkey then owns.
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 ||
        EVP_PKEY_generate(ctx.get(), &raw) != 1)
        throw_openssl("Cannot generate a P-256 key");
    return Pkey(raw);
}

// On one curve the private value fixes the public point, so comparing it alone is enough. When
// either value cannot be had the answer is false, not an error.
bool same_private_value(const EVP_PKEY* a, const EVP_PKEY* b) {
    const Bignum pa = bn_param(a, OSSL_PKEY_PARAM_PRIV_KEY);
    const Bignum pb = bn_param(b, OSSL_PKEY_PARAM_PRIV_KEY);
    // Drops what a failed lookup may have queued, so that it is not taken for the cause of a later
    // OpenSSL failure on this thread.
    ERR_clear_error();
    return pa && pb && BN_cmp(pa.get(), pb.get()) == 0;
}

bool nonce_type_settable(const OSSL_PARAM* settable) {
    return settable && OSSL_PARAM_locate_const(settable, NONCE_TYPE_PARAM);
}

std::vector<std::uint8_t> sign_with(EVP_PKEY* key, std::span<const std::uint8_t> data) {
    MdCtx md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by `md`
    if (!md || EVP_DigestSignInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, key, nullptr) != 1)
        throw_openssl("Cannot start signing");
    // Asked first, because a release without this parameter would ignore it silently. There the
    // nonce stays random: signing the same data twice gives different signatures, and both verify.
    if (nonce_type_settable(EVP_PKEY_CTX_settable_params(pctx))) {
        unsigned int nonce_type = NONCE_TYPE_RFC6979;
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_uint(NONCE_TYPE_PARAM, &nonce_type),
            OSSL_PARAM_construct_end(),
        };
        if (EVP_PKEY_CTX_set_params(pctx, params) != 1) throw_openssl("Cannot select RFC 6979 nonces");
    }
    size_t size = 0;
    // Without a buffer this call only reports the largest size the DER form can take. The second
    // call signs and sets `size` to the real length, which is often smaller because DER integers
    // vary in length: for P-256 at most 72 bytes, commonly 70 or 71. Without the resize below,
    // stray zero bytes would follow the signature.
    if (EVP_DigestSign(md.get(), nullptr, &size, data.data(), data.size()) != 1) throw_openssl("Cannot sign");
    std::vector<unsigned char> der(size);
    if (EVP_DigestSign(md.get(), der.data(), &size, data.data(), data.size()) != 1)
        throw_openssl("Cannot sign");
    der.resize(size);
    return der_to_raw(der);
}

bool verify_with(EVP_PKEY* key, std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) {
    const std::vector<unsigned char> der = raw_to_der(signature);
    // An empty result means the raw signature could not be converted, which counts as not
    // verifying rather than as a failure.
    if (der.empty()) return false;
    MdCtx md(EVP_MD_CTX_new());
    if (!md || EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1)
        throw_openssl("Cannot start verifying");
    // Only 1 means verified; 0 is a mismatch and a negative value another error. All but 1 become
    // false, and the queued errors are dropped because a bad signature is an ordinary answer here.
    const int result = EVP_DigestVerify(md.get(), der.data(), der.size(), data.data(), data.size());
    ERR_clear_error();
    return result == 1;
}

}  // namespace

Signing::Signing(std::string default_key_pem) : default_key_pem_(std::move(default_key_pem)) {}

Signing::~Signing() {
    // The text holds a private key. OPENSSL_cleanse is used because a compiler may drop a plain
    // memset on memory about to be freed.
    OPENSSL_cleanse(default_key_pem_.data(), default_key_pem_.size());
}

// The pointer is borrowed: sk_ keeps the key, and the next gen_key or load_key frees it.
EVP_PKEY* Signing::current_key(const char* no_key_message) const {
    if (!sk_) throw Error(no_key_message);
    return sk_.get();
}

void Signing::gen_key(const std::string& filename, WriteOptions placing, const SecretBytes* passphrase,
                      int iterations) {
    Pkey key = generate_p256();
    const SecretBytes pem = passphrase ? encode_encrypted_private_key(key.get(), *passphrase, iterations)
                                       : encode_private_key(key.get());
    // The file must load back as this very key; check before it replaces anything.
    const Pkey reread = decode_private_key(as_text(pem), "generated key", [passphrase] {
        // Runs only when the PEM asks for a pass phrase, which a key written without one must not
        // do.
        if (!passphrase) throw Error("Generated key asks for a pass phrase");
        return *passphrase;
    });
    if (!same_private_value(key.get(), reread.get()))
        throw Error("Generated key does not read back unchanged");
    sk_ = std::move(key);
    // Overrides the access the caller chose, so a private key file is owner-only whatever
    // `placing` says.
    placing.access = FileAccess::owner_only;
    write_file_atomic(filename, std::span(pem.data(), pem.size()), placing);
}

bool Signing::load_key(const std::string& filename) {
    Pkey default_key;
    // Decoded before the file is read, so a default key setting that does not decode stops the
    // load and leaves the current key as it was.
    if (!default_key_pem_.empty()) default_key = decode_private_key(default_key_pem_, "default key setting");
    const SecretBytes text = read_key_file(filename);
    Pkey key = decode_private_key(as_text(text), filename);
    // Without a default key the pointer is null and the answer is false. The comparison comes
    // before the move below, which empties `key`.
    const bool is_default = default_key && same_private_value(default_key.get(), key.get());
    sk_ = std::move(key);
    return is_default;
}

std::vector<std::uint8_t> Signing::sign(std::span<const std::uint8_t> data) const {
    EVP_PKEY* key = current_key("Can't save key. No key created/loaded");
    std::vector<std::uint8_t> signature = sign_with(key, data);
    // A signature the device would reject must never reach a package.
    if (!verify_with(key, data, signature)) throw Error("New signature does not verify");
    return signature;
}

bool Signing::verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const {
    return verify_with(current_key("Can't save key. No key created/loaded"), data, signature);
}

std::vector<std::uint8_t> Signing::get_vk() const {
    return raw_public_key(current_key("Can't get key. No key created/loaded"));
}

void Signing::test(std::ostream& out) const {
    // Items as "0x7" rather than "0x07", the form the self-test always printed.
    constexpr unsigned ITEM_DIGITS = 1;
    // A local key pair, so the test neither needs nor changes the current key.
    const Pkey key = generate_p256();
    const std::vector<std::uint8_t> vk = raw_public_key(key.get());
    out << "public key = " << hex_bytes(vk) << '\n' << hex_byte_list(vk, ITEM_DIGITS) << '\n';

    static constexpr std::uint8_t message[] = {'m', 'e', 's', 's', 'a', 'g', 'e'};
    const std::vector<std::uint8_t> sig = sign_with(key.get(), message);
    out << "sig = " << hex_bytes(sig, HexCase::Upper) << '\n' << hex_byte_list(sig, ITEM_DIGITS) << '\n';

    // Each call checks the same message and signature, with whichever key it is given, and throws
    // at the first that fails.
    auto result = [&](EVP_PKEY* with, const char* what) {
        if (!verify_with(with, message, sig)) throw Error(std::string("Self-test failed: ") + what);
        out << "result = True\n";
    };
    result(key.get(), "the signature does not verify with the generated key");

    const Pkey rebuilt = public_key_from_raw(vk);
    if (!rebuilt) throw Error("Self-test failed: the raw public key does not rebuild");
    out << "public key = " << hex_bytes(raw_public_key(rebuilt.get())) << '\n';
    result(rebuilt.get(), "the signature does not verify with the rebuilt public key");

    const SecretBytes pem = encode_private_key(key.get());
    decode_private_key(as_text(pem), "self-test key");
    result(rebuilt.get(), "the signature does not verify after the PEM round trip");
}

bool Signing::deterministic_nonces() {
    // Worked out on the first call and kept for the process. It asks the ECDSA implementation,
    // without needing a key, for the same parameter that sign_with looks for on its context.
    static const bool supported = [] {
        const Signature ecdsa(EVP_SIGNATURE_fetch(nullptr, "ECDSA", nullptr));
        const bool found = ecdsa && nonce_type_settable(EVP_SIGNATURE_settable_ctx_params(ecdsa.get()));
        ERR_clear_error();
        return found;
    }();
    return supported;
}

std::string Signing::vk_code(std::span<const std::uint8_t> raw_public_key, const std::tm& stamp) {
    // Must come before the split below: first and subspan are undefined on a span shorter than the
    // count they are given.
    if (raw_public_key.size() != RAW_SIZE) throw Error("A raw public key is 64 bytes");
    char when[64];
    // With a four-digit year the text is 22 characters long, well within the buffer.
    std::strftime(when, sizeof when, "%Y-%m-%d at %H:%M:%S", &stamp);
    return std::string("\n/* This file was automatically generated by Vorlax on ") + when +
           " */\n\n#include <stdint.h>\n" + "\n__align(4) const uint8_t pk[64] =\n{\n    " +
           hex_byte_list(raw_public_key.first(P256_VALUE_SIZE)) + ",\n    " +
           hex_byte_list(raw_public_key.subspan(P256_VALUE_SIZE)) + ",\n};\n";
}

std::string default_key_setting() {
    // The size is given, so the PEM bytes need no terminating null and may be none at all.
    return std::string(reinterpret_cast<const char*>(generated::DEFAULT_KEY_PEM),
                       generated::DEFAULT_KEY_PEM_SIZE);
}

const std::vector<std::uint8_t>& default_public_key() {
    // Filled on the first call; later calls return the same vector, so the reference stays valid.
    // Should the decoding throw, the next call tries again.
    static const std::vector<std::uint8_t> raw = [] {
        std::string pem = default_key_setting();
        std::vector<std::uint8_t> key;
        // The temporary Pkey lives to the end of this statement, long enough for raw_public_key to
        // use its pointer.
        if (!pem.empty()) key = raw_public_key(decode_private_key(pem, "default key setting").get());
        OPENSSL_cleanse(pem.data(), pem.size());
        return key;
    }();
    return raw;
}

bool verify_signature(std::span<const std::uint8_t> raw_public_key, std::span<const std::uint8_t> data,
                      std::span<const std::uint8_t> signature) {
    const Pkey key = public_key_from_raw(raw_public_key);
    // A null key, from bytes that are no P-256 point, ends the test here, before verify_with would
    // use it.
    return key && verify_with(key.get(), data, signature);
}

}  // namespace vorlax
