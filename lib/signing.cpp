#include "signing.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ostream>
#include <string_view>

#include "default_key_pem.h"
#include "error.h"
#include "file_io.h"

namespace vorlax {

namespace {

constexpr std::size_t HALF = Signing::RAW_SIZE / 2;
// A PEM key is a few hundred bytes; anything far larger is not a key file and
// is refused before it is read into memory.
constexpr std::uint64_t MAX_KEY_FILE_SIZE = 64 * 1024ull;
constexpr std::string_view SEC1_HEADER = "-----BEGIN EC PRIVATE KEY-----\n";
// OpenSSL 3.2 and later; older releases ignore unknown parameters silently.
constexpr const char* NONCE_TYPE_PARAM = "nonce-type";
constexpr unsigned int NONCE_TYPE_RFC6979 = 1;

// Memory that is wiped before it is given back, so key texts and private
// values never linger in freed heap blocks (a vector's regrowth included).
template <typename T>
struct CleansingAllocator {
    using value_type = T;
    CleansingAllocator() = default;
    // Implicit, as the allocator requirements want of the rebinding constructor.
    template <typename U>
    // cppcheck-suppress noExplicitConstructor
    CleansingAllocator(const CleansingAllocator<U>& /*other*/) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    bool operator==(const CleansingAllocator& /*other*/) const { return true; }
};
using SecretBytes = std::vector<unsigned char, CleansingAllocator<unsigned char>>;

template <auto F>
struct Free {
    template <typename T>
    void operator()(T* p) const {
        F(p);
    }
};
using Bio = std::unique_ptr<BIO, Free<BIO_free>>;
using Bignum = std::unique_ptr<BIGNUM, Free<BN_clear_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG_free>>;
using EncoderCtx = std::unique_ptr<OSSL_ENCODER_CTX, Free<OSSL_ENCODER_CTX_free>>;
using DecoderCtx = std::unique_ptr<OSSL_DECODER_CTX, Free<OSSL_DECODER_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM_free>>;
using Signature = std::unique_ptr<EVP_SIGNATURE, Free<EVP_SIGNATURE_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, detail::EvpPkeyFree>;

// OpenSSL's reason for the last failure, emptying its error queue.
std::string openssl_reason() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "no reason given";
    const char* reason = ERR_reason_error_string(code);
    if (reason) return reason;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

[[noreturn]] void throw_openssl(const std::string& what) {
    throw Error(what + " (" + openssl_reason() + ")");
}

std::string_view as_text(const SecretBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads a key file into wiped memory; the file must be a regular file.
SecretBytes read_key_file(const std::string& path) {
    OpenedFile file = open_regular_file(path);
    if (file.size > MAX_KEY_FILE_SIZE) throw Error(path + ": not a PEM EC private key (larger than 64 KiB)");
    SecretBytes data(static_cast<std::size_t>(file.size) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == data.size()) {
            if (data.size() > MAX_KEY_FILE_SIZE)
                throw Error(path + ": not a PEM EC private key (larger than 64 KiB)");
            data.resize(data.size() * 2);
        }
        const ssize_t n = ::read(file.fd.get(), data.data() + used, data.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_system_error(path, errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    data.resize(used);
    return data;
}

// Refuses to ask anyone for a pass phrase: encrypted keys are refused, and a
// prompt on the terminal would hang a build pipeline.
int refuse_passphrase(char* /*buffer*/, size_t /*size*/, size_t* /*length*/, const OSSL_PARAM* /*params*/,
                      void* asked) {
    *static_cast<bool*>(asked) = true;
    return 0;
}

bool is_p256(EVP_PKEY* key, std::string& group) {
    char name[80] = {};
    size_t length = 0;
    if (EVP_PKEY_get_group_name(key, name, sizeof name, &length) != 1) return false;
    group = name;
    const int nid = OBJ_sn2nid(name) != NID_undef ? OBJ_sn2nid(name) : EC_curve_nist2nid(name);
    return nid == NID_X9_62_prime256v1;
}

// Decodes a PEM P-256 private key: SEC 1 "EC PRIVATE KEY" (with or without an
// "EC PARAMETERS" block before it) or PKCS#8 "PRIVATE KEY". `source` names
// the text in messages; the text itself never appears in one.
Pkey decode_private_key(std::string_view pem, const std::string& source) {
    const std::string refused = source + ": not a PEM EC private key";
    if (pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
        pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos)
        throw Error(source + ": the private key is encrypted; only unencrypted keys are read");
    // `openssl ecparam -genkey` writes an "EC PARAMETERS" block first: start at
    // the first private key block, whatever comes before it.
    std::size_t begin = 0;
    for (;;) {
        begin = pem.find("-----BEGIN ", begin);
        if (begin == std::string_view::npos) throw Error(refused + " (no private key block found)");
        const std::size_t line_end = pem.find('\n', begin);
        const std::string_view line = pem.substr(begin, line_end - begin);
        if (line.find("PRIVATE KEY-----") != std::string_view::npos) break;
        begin += 1;
    }
    pem.remove_prefix(begin);

    EVP_PKEY* raw = nullptr;
    DecoderCtx dctx(
        OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, nullptr, EVP_PKEY_KEYPAIR, nullptr, nullptr));
    if (!dctx) throw_openssl(refused);
    bool asked = false;
    OSSL_DECODER_CTX_set_passphrase_cb(dctx.get(), refuse_passphrase, &asked);
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw_openssl(refused);
    const bool decoded = OSSL_DECODER_from_bio(dctx.get(), bio.get()) == 1 && raw;
    Pkey key(raw);
    if (asked) {
        ERR_clear_error();
        throw Error(source + ": the private key is encrypted; only unencrypted keys are read");
    }
    if (!decoded) {
        // OpenSSL says "unsupported" for a damaged body too; say what is known.
        const std::string reason = openssl_reason();
        throw Error(refused + " (" + (reason == "unsupported" ? "damaged or unsupported content" : reason) +
                    ")");
    }

    if (!EVP_PKEY_is_a(key.get(), "EC"))
        throw Error(source + ": " + EVP_PKEY_get0_type_name(key.get()) +
                    " key; only EC P-256 keys are accepted");
    int explicit_params = 0;
    if (EVP_PKEY_get_int_param(key.get(), OSSL_PKEY_PARAM_EC_DECODED_FROM_EXPLICIT_PARAMS,
                               &explicit_params) == 1 &&
        explicit_params != 0)
        throw Error(source + ": the key spells out its curve parameters; " +
                    "only the named curve P-256 is accepted");
    std::string group;
    if (!is_p256(key.get(), group))
        throw Error(source + ": key on curve " + (group.empty() ? "unknown" : group) +
                    "; only P-256 (prime256v1) is accepted");
    BIGNUM* priv = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1) {
        ERR_clear_error();
        throw Error(refused + " (no private value)");
    }
    BN_clear_free(priv);
    // A public point that does not belong to the private value would put a
    // key into the boot settings record that no signature verifies with.
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_check(check.get()) != 1) throw_openssl(source + ": inconsistent EC key");
    ERR_clear_error();
    return key;
}

// The SEC 1 PEM text of `key`, in wiped memory.
SecretBytes encode_private_key(EVP_PKEY* key) {
    EncoderCtx ectx(OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
    Bio bio(BIO_new(BIO_s_secmem()));
    if (!ectx || !bio || OSSL_ENCODER_to_bio(ectx.get(), bio.get()) != 1)
        throw_openssl("Cannot encode the private key");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    SecretBytes pem(data, data + (size > 0 ? size : 0));
    // The boot tool chain expects SEC 1; never let PKCS#8 slip out instead.
    if (!as_text(pem).starts_with(SEC1_HEADER)) throw Error("Private key encoder did not write SEC 1");
    return pem;
}

Pkey generate_p256() {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    char group[] = "P-256";
    char format[] = "uncompressed";
    char encoding[] = "named_curve";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, format, 0),
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, encoding, 0),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 ||
        EVP_PKEY_generate(ctx.get(), &raw) != 1)
        throw_openssl("Cannot generate a P-256 key");
    return Pkey(raw);
}

bool same_private_value(EVP_PKEY* a, EVP_PKEY* b) {
    BIGNUM* pa = nullptr;
    BIGNUM* pb = nullptr;
    EVP_PKEY_get_bn_param(a, OSSL_PKEY_PARAM_PRIV_KEY, &pa);
    EVP_PKEY_get_bn_param(b, OSSL_PKEY_PARAM_PRIV_KEY, &pb);
    const Bignum ga(pa);
    const Bignum gb(pb);
    ERR_clear_error();
    return ga && gb && BN_cmp(ga.get(), gb.get()) == 0;
}

void put_bn(const BIGNUM* bn, std::uint8_t* out) {
    if (BN_bn2binpad(bn, out, HALF) != static_cast<int>(HALF))
        throw Error("Key or signature value does not fit 32 bytes");
}

std::vector<std::uint8_t> raw_public_key(EVP_PKEY* key) {
    // The coordinates, not the encoded point: its format follows the key file.
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
    const Bignum gx(x);
    const Bignum gy(y);
    if (!gx || !gy) throw_openssl("Cannot read the public key");
    std::vector<std::uint8_t> raw(Signing::RAW_SIZE);
    put_bn(gx.get(), raw.data());
    put_bn(gy.get(), raw.data() + HALF);
    return raw;
}

// A P-256 public key from its raw form; null when the point is not on the curve.
Pkey public_key_from_raw(std::span<const std::uint8_t> raw) {
    if (raw.size() != Signing::RAW_SIZE) return nullptr;
    std::uint8_t point[1 + Signing::RAW_SIZE] = {POINT_CONVERSION_UNCOMPRESSED};
    std::copy(raw.begin(), raw.end(), point + 1);
    ParamBld bld(OSSL_PARAM_BLD_new());
    const bool built =
        bld && OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) &&
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
    if (!built) throw_openssl("Cannot build a public key");
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    Pkey result(key);
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    const bool on_curve = check && EVP_PKEY_public_check(check.get()) == 1;
    ERR_clear_error();
    return on_curve ? std::move(result) : nullptr;
}

bool nonce_type_settable(const OSSL_PARAM* settable) {
    return settable && OSSL_PARAM_locate_const(settable, NONCE_TYPE_PARAM);
}

std::vector<std::uint8_t> der_to_raw(const std::vector<unsigned char>& der) {
    const unsigned char* p = der.data();
    EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig) throw_openssl("Cannot read the signature");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    std::vector<std::uint8_t> raw(Signing::RAW_SIZE);
    put_bn(r, raw.data());
    put_bn(s, raw.data() + HALF);
    return raw;
}

// The DER form OpenSSL verifies; empty when the raw form is not 64 bytes.
std::vector<unsigned char> raw_to_der(std::span<const std::uint8_t> raw) {
    if (raw.size() != Signing::RAW_SIZE) return {};
    EcdsaSig sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw.data(), HALF, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + HALF, HALF, nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        throw_openssl("Cannot build the signature");
    }
    unsigned char* der = nullptr;
    const int size = i2d_ECDSA_SIG(sig.get(), &der);
    if (size <= 0) throw_openssl("Cannot encode the signature");
    std::vector<unsigned char> out(der, der + size);
    OPENSSL_free(der);
    return out;
}

std::vector<std::uint8_t> sign_with(EVP_PKEY* key, std::span<const std::uint8_t> data) {
    MdCtx md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by `md`
    if (!md || EVP_DigestSignInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, key, nullptr) != 1)
        throw_openssl("Cannot start signing");
    if (nonce_type_settable(EVP_PKEY_CTX_settable_params(pctx))) {
        unsigned int nonce_type = NONCE_TYPE_RFC6979;
        const OSSL_PARAM params[] = {
            OSSL_PARAM_construct_uint(NONCE_TYPE_PARAM, &nonce_type),
            OSSL_PARAM_construct_end(),
        };
        if (EVP_PKEY_CTX_set_params(pctx, params) != 1) throw_openssl("Cannot select RFC 6979 nonces");
    }
    size_t size = 0;
    if (EVP_DigestSign(md.get(), nullptr, &size, data.data(), data.size()) != 1) throw_openssl("Cannot sign");
    std::vector<unsigned char> der(size);
    if (EVP_DigestSign(md.get(), der.data(), &size, data.data(), data.size()) != 1)
        throw_openssl("Cannot sign");
    der.resize(size);
    return der_to_raw(der);
}

bool verify_with(EVP_PKEY* key, std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) {
    const std::vector<unsigned char> der = raw_to_der(signature);
    if (der.empty()) return false;
    MdCtx md(EVP_MD_CTX_new());
    if (!md || EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1)
        throw_openssl("Cannot start verifying");
    const int result = EVP_DigestVerify(md.get(), der.data(), der.size(), data.data(), data.size());
    ERR_clear_error();
    return result == 1;
}

std::string hex(std::span<const std::uint8_t> bytes, bool upper) {
    static constexpr char lower_digits[] = "0123456789abcdef";
    static constexpr char upper_digits[] = "0123456789ABCDEF";
    const char* digits = upper ? upper_digits : lower_digits;
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// The bytes as `format` items joined by ", ": "0x%x" gives the self-test's
// "0x0, 0x7, 0xa4", "0x%02x" the C source form.
std::string byte_items(std::span<const std::uint8_t> bytes, const char* format) {
    std::string out;
    char item[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        std::snprintf(item, sizeof item, format, bytes[i]);
        out += item;
    }
    return out;
}

std::string hex_list(std::span<const std::uint8_t> bytes) {
    return byte_items(bytes, "0x%x");
}

}  // namespace

void detail::EvpPkeyFree::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

Signing::Signing(std::string default_key_pem) : default_key_pem_(std::move(default_key_pem)) {}

Signing::~Signing() {
    OPENSSL_cleanse(default_key_pem_.data(), default_key_pem_.size());
}

EVP_PKEY* Signing::current_key(const char* no_key_message) const {
    if (!sk_) throw Error(no_key_message);
    return sk_.get();
}

void Signing::gen_key(const std::string& filename) {
    Pkey key = generate_p256();
    const SecretBytes pem = encode_private_key(key.get());
    // The file must load back as this very key; check before it replaces anything.
    Pkey reread = decode_private_key(as_text(pem), "generated key");
    if (!same_private_value(key.get(), reread.get()))
        throw Error("Generated key does not read back unchanged");
    sk_ = std::move(key);
    write_file_atomic(filename, std::span(pem.data(), pem.size()), FileAccess::owner_only);
}

bool Signing::load_key(const std::string& filename) {
    Pkey default_key;
    if (!default_key_pem_.empty()) default_key = decode_private_key(default_key_pem_, "default key setting");
    const SecretBytes text = read_key_file(filename);
    Pkey key = decode_private_key(as_text(text), filename);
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
    const Pkey key = generate_p256();
    const std::vector<std::uint8_t> vk = raw_public_key(key.get());
    out << "public key = " << hex(vk, false) << '\n' << hex_list(vk) << '\n';

    static constexpr std::uint8_t message[] = {'m', 'e', 's', 's', 'a', 'g', 'e'};
    const std::vector<std::uint8_t> sig = sign_with(key.get(), message);
    out << "sig = " << hex(sig, true) << '\n' << hex_list(sig) << '\n';

    auto result = [&](EVP_PKEY* with, const char* what) {
        if (!verify_with(with, message, sig)) throw Error(std::string("Self-test failed: ") + what);
        out << "result = True\n";
    };
    result(key.get(), "the signature does not verify with the generated key");

    const Pkey rebuilt = public_key_from_raw(vk);
    if (!rebuilt) throw Error("Self-test failed: the raw public key does not rebuild");
    out << "public key = " << hex(raw_public_key(rebuilt.get()), false) << '\n';
    result(rebuilt.get(), "the signature does not verify with the rebuilt public key");

    const SecretBytes pem = encode_private_key(key.get());
    decode_private_key(as_text(pem), "self-test key");
    result(rebuilt.get(), "the signature does not verify after the PEM round trip");
}

bool Signing::deterministic_nonces() {
    static const bool supported = [] {
        Signature ecdsa(EVP_SIGNATURE_fetch(nullptr, "ECDSA", nullptr));
        const bool found = ecdsa && nonce_type_settable(EVP_SIGNATURE_settable_ctx_params(ecdsa.get()));
        ERR_clear_error();
        return found;
    }();
    return supported;
}

std::string Signing::vk_code(std::span<const std::uint8_t> raw_public_key, const std::tm& local_time) {
    if (raw_public_key.size() != RAW_SIZE) throw Error("A raw public key is 64 bytes");
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d at %H:%M:%S", &local_time);
    return std::string("\n/* This file was automatically generated by Vorlax on ") + when +
           " */\n\n#include <stdint.h>\n" + "\n__align(4) const uint8_t pk[64] =\n{\n    " +
           byte_items(raw_public_key.first(HALF), "0x%02x") + ",\n    " +
           byte_items(raw_public_key.subspan(HALF), "0x%02x") + ",\n};\n";
}

std::string default_key_setting() {
    return std::string(reinterpret_cast<const char*>(generated::DEFAULT_KEY_PEM),
                       generated::DEFAULT_KEY_PEM_SIZE);
}

}  // namespace vorlax
