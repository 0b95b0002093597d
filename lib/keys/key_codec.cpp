#include "keys/key_codec.h"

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
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include "base/error.h"
#include "keys/key_passphrase.h"
#include "keys/secret_memory.h"
#include "os/file_io.h"
#include "os/interruption.h"

namespace vorlax {

namespace {

// A PEM key is a few hundred bytes; anything far larger is not a key file and
// is refused before it is read into memory.
constexpr std::size_t MAX_KEY_FILE_SIZE = std::size_t{64} * 1024;
constexpr std::string_view SEC1_HEADER = "-----BEGIN EC PRIVATE KEY-----\n";

constexpr std::string_view ENCRYPTED_HEADER = "-----BEGIN ENCRYPTED PRIVATE KEY-----\n";
constexpr int SALT_SIZE = 16;
// The raw r||s of the larger NIST curves, refused by name.
constexpr std::size_t P384_RAW_SIZE = 96;
constexpr std::size_t P521_RAW_SIZE = 132;

// The decoder's pass phrase question: asked of `source` once, however often
// the decoder asks. A failure of the source (no terminal, a refused file) is
// kept and thrown once OpenSSL has returned, never across its C frames.
struct PassphraseAsk {
    const PassphraseSource& source;
    std::optional<SecretBytes> given{};
    std::exception_ptr failure{};
};

int give_passphrase(char* buffer, size_t size, size_t* length, const OSSL_PARAM* /*params*/, void* arg) {
    auto* ask = static_cast<PassphraseAsk*>(arg);
    if (ask->failure) return 0;
    if (!ask->given) {
        try {
            ask->given = ask->source();
        } catch (...) {
            ask->failure = std::current_exception();
            return 0;
        }
    }
    if (ask->given->size() > size) return 0;
    std::copy(ask->given->begin(), ask->given->end(), buffer);
    *length = ask->given->size();
    return 1;
}

using P8Info = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpensslFree<PKCS8_PRIV_KEY_INFO_free>>;
using EncryptedP8 = std::unique_ptr<X509_SIG, OpensslFree<X509_SIG_free>>;
using Algorithm = std::unique_ptr<X509_ALGOR, OpensslFree<X509_ALGOR_free>>;
using Cipher = std::unique_ptr<EVP_CIPHER, OpensslFree<EVP_CIPHER_free>>;

using Pbe2Param = std::unique_ptr<PBE2PARAM, OpensslFree<PBE2PARAM_free>>;
using Pbkdf2Param = std::unique_ptr<PBKDF2PARAM, OpensslFree<PBKDF2PARAM_free>>;
using ScryptParams = std::unique_ptr<SCRYPT_PARAMS, OpensslFree<SCRYPT_PARAMS_free>>;
using PbeParam = std::unique_ptr<PBEPARAM, OpensslFree<PBEPARAM_free>>;
using BnCtx = std::unique_ptr<BN_CTX, OpensslFree<BN_CTX_free>>;

// What OpenSSL allocates for the caller to free (the parts of a PEM block).
struct OpensslMemory {
    void operator()(void* p) const { OPENSSL_free(p); }
};

// The encrypted PKCS#8 key ("ENCRYPTED PRIVATE KEY") that `pem` starts with;
// null when its first block is another, which the decoder reads.
EncryptedP8 encrypted_pkcs8(std::string_view pem, const std::string& refused) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw_openssl(refused);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    const bool read = PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1;
    const std::unique_ptr<char, OpensslMemory> held_name(name);
    const std::unique_ptr<char, OpensslMemory> held_header(header);
    const std::unique_ptr<unsigned char, OpensslMemory> held_data(data);
    if (!read) {
        ERR_clear_error();
        return nullptr;
    }
    if (std::string_view(name) != PEM_STRING_PKCS8) return nullptr;
    if (header && *header != '\0')
        throw Error(refused + " (an encrypted PKCS#8 key with PEM encryption headers)");
    const unsigned char* p = data;
    EncryptedP8 sealed(d2i_X509_SIG(nullptr, &p, length));
    if (!sealed) {
        ERR_clear_error();
        throw Error(refused + " (damaged or unsupported content)");
    }
    return sealed;
}

Bignum number(const ASN1_INTEGER* value) {
    Bignum n(ASN1_INTEGER_to_BN(value, nullptr));
    if (!n) throw_openssl("Cannot read the encryption parameters");
    return n;
}

std::string decimal(const BIGNUM* n) {
    const std::unique_ptr<char, OpensslMemory> text(BN_bn2dec(n));
    if (!text) throw_openssl("Cannot read the encryption parameters");
    return text.get();
}

bool above(const BIGNUM* n, std::uint64_t bound) {
    Bignum limit(BN_new());
    if (!limit || BN_set_word(limit.get(), bound) != 1)
        throw_openssl("Cannot read the encryption parameters");
    return BN_cmp(n, limit.get()) > 0;
}

[[noreturn]] void refuse_cost(const std::string& source, const std::string& what, std::uint64_t bound) {
    throw Error(source + ": the " + what + " is above the bound of " + std::to_string(bound) +
                "; refused before deriving the key");
}

void check_iterations(const ASN1_INTEGER* iterations, const std::string& scheme, const std::string& source) {
    const Bignum n = number(iterations);
    if (above(n.get(), MAX_KEY_DERIVATION_ITERATIONS))
        refuse_cost(source, scheme + " iteration count " + decimal(n.get()), MAX_KEY_DERIVATION_ITERATIONS);
}

// scrypt's time grows with N*r*p and its memory with 128*r*(N+p+2) bytes, the
// sum of its two buffers as OpenSSL allocates them.
void check_scrypt(const SCRYPT_PARAMS& params, const std::string& source) {
    const Bignum n = number(params.costParameter);
    const Bignum r = number(params.blockSize);
    const Bignum p = number(params.parallelizationParameter);
    const BnCtx ctx(BN_CTX_new());
    Bignum work(BN_new());
    Bignum memory(BN_new());
    if (!ctx || !work || !memory || BN_mul(work.get(), n.get(), r.get(), ctx.get()) != 1 ||
        BN_mul(work.get(), work.get(), p.get(), ctx.get()) != 1 ||
        BN_add(memory.get(), n.get(), p.get()) != 1 || BN_add_word(memory.get(), 2) != 1 ||
        BN_mul(memory.get(), memory.get(), r.get(), ctx.get()) != 1 || BN_mul_word(memory.get(), 128) != 1)
        throw_openssl("Cannot read the encryption parameters");
    const std::string nrp = decimal(n.get()) + "*" + decimal(r.get()) + "*" + decimal(p.get());
    if (above(work.get(), MAX_SCRYPT_WORK))
        refuse_cost(source, "scrypt work N*r*p = " + nrp + " = " + decimal(work.get()), MAX_SCRYPT_WORK);
    if (above(memory.get(), MAX_SCRYPT_MEMORY))
        refuse_cost(source,
                    "scrypt memory 128*r*(N+p+2) = 128*" + decimal(r.get()) + "*(" + decimal(n.get()) + "+" +
                        decimal(p.get()) + "+2) = " + decimal(memory.get()) + " bytes",
                    MAX_SCRYPT_MEMORY);
}

// Refuses, before a pass phrase is asked for, a key whose derivation would
// ask for more work than the bounds allow. Parameters that cannot be read
// here cannot be read by OpenSSL either, which then derives nothing.
void check_derivation_cost(const X509_SIG* sealed, const std::string& source) {
    const X509_ALGOR* scheme = nullptr;
    X509_SIG_get0(sealed, &scheme, nullptr);
    const int nid = OBJ_obj2nid(scheme->algorithm);
    if (nid != NID_pbes2) {
        // PBES1 and PKCS#12's schemes: a salt and an iteration count.
        const PbeParam params(
            static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), scheme->parameter)));
        ERR_clear_error();
        if (params) check_iterations(params->iter, OBJ_nid2sn(nid), source);
        return;
    }
    const Pbe2Param pbes2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), scheme->parameter)));
    ERR_clear_error();
    if (!pbes2 || !pbes2->keyfunc) return;
    const X509_ALGOR* kdf = pbes2->keyfunc;
    switch (OBJ_obj2nid(kdf->algorithm)) {
        case NID_id_pbkdf2: {
            const Pbkdf2Param params(static_cast<PBKDF2PARAM*>(
                ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf->parameter)));
            ERR_clear_error();
            if (params) check_iterations(params->iter, "PBKDF2", source);
            return;
        }
        case NID_id_scrypt: {
            const ScryptParams params(static_cast<SCRYPT_PARAMS*>(
                ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), kdf->parameter)));
            ERR_clear_error();
            if (params) check_scrypt(*params, source);
            return;
        }
        default:
            return;  // no derivation OpenSSL knows
    }
}

// The plain key inside `sealed`, null for a wrong pass phrase. The
// derivation runs on a thread of its own, so that a stop ends the run at once
// however long it takes.
P8Info decrypt_pkcs8(EncryptedP8 sealed, SecretBytes passphrase) {
    struct Job {
        EncryptedP8 sealed;
        SecretBytes passphrase;
        P8Info opened{};
    };
    auto job = std::make_shared<Job>(Job{std::move(sealed), std::move(passphrase)});
    run_stoppable([job] {
        const char* text =
            job->passphrase.empty() ? "" : reinterpret_cast<const char*>(job->passphrase.data());
        job->opened.reset(PKCS8_decrypt_ex(job->sealed.get(), text, static_cast<int>(job->passphrase.size()),
                                           nullptr, nullptr));
        ERR_clear_error();
    });
    return std::move(job->opened);
}

// The key of the encrypted PKCS#8 `sealed`, its cost checked first, the pass
// phrase asked only then; a wrong one `noted` as wrong_passphrase_note says.
Pkey open_pkcs8(EncryptedP8 sealed, const std::string& source, const PassphraseSource& passphrase,
                bool noted) {
    check_derivation_cost(sealed.get(), source);
    const SecretBytes given = passphrase();
    const P8Info opened = decrypt_pkcs8(std::move(sealed), given);
    Pkey key(opened ? EVP_PKCS82PKEY_ex(opened.get(), nullptr, nullptr) : nullptr);
    ERR_clear_error();
    // Never asked again, as a wrong PIN is never tried again.
    if (!key)
        throw Error(source + ": wrong pass phrase, or the encrypted key is damaged" +
                    (noted ? wrong_passphrase_note(given) : std::string()));
    return key;
}

// The text a memory BIO holds, in wiped memory.
SecretBytes bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return SecretBytes(data, data + (size > 0 ? size : 0));
}

bool is_p256(EVP_PKEY* key, std::string& group) {
    char name[80] = {};
    size_t length = 0;
    if (EVP_PKEY_get_group_name(key, name, sizeof name, &length) != 1) return false;
    group = name;
    const int nid = OBJ_sn2nid(name) != NID_undef ? OBJ_sn2nid(name) : EC_curve_nist2nid(name);
    return nid == NID_X9_62_prime256v1;
}

// Refuses other key types, other curves and curves given by their parameters.
void check_named_p256(EVP_PKEY* key, const std::string& source) {
    if (!EVP_PKEY_is_a(key, "EC"))
        throw Error(source + ": " + EVP_PKEY_get0_type_name(key) + " key; only EC P-256 keys are accepted");
    int explicit_params = 0;
    if (EVP_PKEY_get_int_param(key, OSSL_PKEY_PARAM_EC_DECODED_FROM_EXPLICIT_PARAMS, &explicit_params) == 1 &&
        explicit_params != 0)
        throw Error(source + ": the key spells out its curve parameters; " +
                    "only the named curve P-256 is accepted");
    std::string group;
    if (!is_p256(key, group))
        throw Error(source + ": key on curve " + (group.empty() ? "unknown" : group) +
                    "; only P-256 (prime256v1) is accepted");
}

// The part of `pem` from the first armour line whose label ends in `label`
// ("PRIVATE KEY", "PUBLIC KEY"), whatever comes before it; empty when none does.
std::string_view block_labelled(std::string_view pem, std::string_view label) {
    const std::string tail = std::string(label) + "-----";
    for (std::size_t begin = pem.find("-----BEGIN "); begin != std::string_view::npos;
         begin = pem.find("-----BEGIN ", begin + 1)) {
        const std::size_t line_end = pem.find('\n', begin);
        if (pem.substr(begin, line_end - begin).find(tail) != std::string_view::npos)
            return pem.substr(begin);
    }
    return {};
}

void put_value(const BIGNUM* bn, std::uint8_t* out) {
    if (BN_bn2binpad(bn, out, P256_VALUE_SIZE) != static_cast<int>(P256_VALUE_SIZE))
        throw Error("Key or signature value does not fit 32 bytes");
}

// Two values side by side in their fixed 32-byte form.
std::vector<std::uint8_t> raw_pair(const BIGNUM* first, const BIGNUM* second) {
    std::vector<std::uint8_t> raw(P256_RAW_SIZE);
    put_value(first, raw.data());
    put_value(second, raw.data() + P256_VALUE_SIZE);
    return raw;
}

// The key of the first private key block of `pem`, decrypted with the pass
// phrase of `passphrase` when it is encrypted (a wrong one `noted` as
// wrong_passphrase_note says); not yet checked.
Pkey decode_pem_private_key(std::string_view pem, const std::string& source, const std::string& refused,
                            const PassphraseSource& passphrase, bool noted) {
    // The decoder would derive an encrypted PKCS#8 key's key inside itself,
    // at whatever cost the file asks for: such a key is opened here.
    if (EncryptedP8 sealed = encrypted_pkcs8(pem, refused))
        return open_pkcs8(std::move(sealed), source, passphrase, noted);
    // What is left derives cheaply: a traditional key's PEM encryption
    // derives with a single MD5.
    EVP_PKEY* raw = nullptr;
    DecoderCtx dctx(
        OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, nullptr, EVP_PKEY_KEYPAIR, nullptr, nullptr));
    if (!dctx) throw_openssl(refused);
    PassphraseAsk ask{passphrase};
    OSSL_DECODER_CTX_set_passphrase_cb(dctx.get(), give_passphrase, &ask);
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw_openssl(refused);
    const bool decoded = OSSL_DECODER_from_bio(dctx.get(), bio.get()) == 1 && raw;
    Pkey key(raw);
    const bool encrypted = ask.given.has_value();
    const std::string note =
        !decoded && encrypted && noted ? wrong_passphrase_note(*ask.given) : std::string();
    ask.given.reset();
    if (ask.failure) {
        ERR_clear_error();
        std::rethrow_exception(ask.failure);
    }
    // The key is encrypted and the pass phrase did not open it: never asked
    // again, as a wrong PIN is never tried again.
    if (!decoded && encrypted) {
        ERR_clear_error();
        throw Error(source + ": wrong pass phrase, or the encrypted key is damaged" + note);
    }
    if (!decoded) {
        // OpenSSL says "unsupported" for a damaged body too; say what is known.
        const std::string reason = openssl_reason();
        throw Error(refused + " (" + (reason == "unsupported" ? "damaged or unsupported content" : reason) +
                    ")");
    }
    return key;
}

}  // namespace

SecretBytes read_secret_file(const std::string& path, std::size_t max_size, const std::string& too_large) {
    guard_key_material();
    return read_secret_file(open_regular_file(path), path, max_size, too_large);
}

SecretBytes read_secret_file(const OpenedFile& file, const std::string& path, std::size_t max_size,
                             const std::string& too_large) {
    guard_key_material();
    if (file.size > max_size) throw Error(too_large);
    // One byte over the limit shows a file that grew past it while being read.
    SecretBytes data(max_size + 1);
    const std::size_t used = read_up_to(file.fd.get(), data, path);
    if (used > max_size) throw Error(too_large);
    data.resize(used);
    return data;
}

SecretBytes read_key_file(const std::string& path) {
    return read_secret_file(path, MAX_KEY_FILE_SIZE,
                            path + ": not a PEM EC private key (larger than 64 KiB)");
}

Pkey decode_private_key(std::string_view pem, const std::string& source, const PassphraseSource& passphrase) {
    const std::string refused = source + ": not a PEM EC private key";
    // `openssl ecparam -genkey` writes an "EC PARAMETERS" block first: start at
    // the first private key block, whatever comes before it.
    pem = block_labelled(pem, "PRIVATE KEY");
    if (pem.empty()) throw Error(refused + " (no private key block found)");

    const PassphraseSource from_user = [&source] { return key_passphrase(source); };
    // A pass phrase from the user's file gets a note when it is wrong; one the caller gives does not.
    Pkey key = decode_pem_private_key(pem, source, refused, passphrase ? passphrase : from_user, !passphrase);
    check_named_p256(key.get(), source);
    if (!bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY)) {
        ERR_clear_error();
        throw Error(refused + " (no private value)");
    }
    // A public point that does not belong to the private value would put a
    // key into the boot settings record that no signature verifies with.
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_check(check.get()) != 1) throw_openssl(source + ": inconsistent EC key");
    ERR_clear_error();
    return key;
}

Pkey decode_public_key(std::string_view pem, const std::string& source) {
    const std::string refused = source + ": not a PEM P-256 public key";
    pem = block_labelled(pem, "PUBLIC KEY");
    if (pem.empty()) throw Error(refused + " (no public key block found)");
    EVP_PKEY* raw = nullptr;
    DecoderCtx dctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", "SubjectPublicKeyInfo", nullptr,
                                                  EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
    if (!dctx) throw_openssl(refused);
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw_openssl(refused);
    const bool decoded = OSSL_DECODER_from_bio(dctx.get(), bio.get()) == 1 && raw;
    Pkey key(raw);
    if (!decoded) {
        const std::string reason = openssl_reason();
        throw Error(refused + " (" + (reason == "unsupported" ? "damaged or unsupported content" : reason) +
                    ")");
    }
    check_named_p256(key.get(), source);
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1)
        throw_openssl(source + ": the point is not on P-256");
    ERR_clear_error();
    return key;
}

std::vector<std::uint8_t> read_public_key(const std::string& path) {
    return public_key_from_key_file(read_key_file(path), path);
}

std::vector<std::uint8_t> public_key_from_key_file(std::span<const std::uint8_t> data,
                                                   const std::string& path) {
    if (data.size() == P256_RAW_SIZE) {
        const Pkey key = public_key_from_raw(data);
        if (!key)
            throw Error(path +
                        ": 64 bytes that are not a raw P-256 public key (the point is not on the curve)");
        return {data.begin(), data.end()};
    }
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (!block_labelled(text, "PUBLIC KEY").empty())
        return raw_public_key(decode_public_key(text, path).get());
    if (!block_labelled(text, "PRIVATE KEY").empty())
        return raw_public_key(decode_private_key(text, path).get());
    throw Error(path +
                ": not a public key: expected a 64-byte raw public key, a PEM public key or a PEM "
                "EC private key");
}

SecretBytes encode_private_key(EVP_PKEY* key) {
    EncoderCtx ectx(OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
    Bio bio(BIO_new(BIO_s_secmem()));
    if (!ectx || !bio || OSSL_ENCODER_to_bio(ectx.get(), bio.get()) != 1)
        throw_openssl("Cannot encode the private key");
    SecretBytes pem = bio_text(bio.get());
    // The boot tool chain expects SEC 1; never let PKCS#8 slip out instead.
    if (!as_text(pem).starts_with(SEC1_HEADER)) throw Error("Private key encoder did not write SEC 1");
    return pem;
}

SecretBytes encode_encrypted_private_key(EVP_PKEY* key, const SecretBytes& passphrase, int iterations) {
    const std::string failed = "Cannot encrypt the private key";
    const Cipher cipher(EVP_CIPHER_fetch(nullptr, KEY_FILE_CIPHER, nullptr));
    // What the derivation's own thread owns (see decrypt_pkcs8).
    struct Job {
        P8Info info;
        Algorithm scheme;
        SecretBytes passphrase;
        EncryptedP8 sealed{};
    };
    auto job = std::make_shared<Job>(Job{P8Info(EVP_PKEY2PKCS8(key)), nullptr, passphrase});
    if (!cipher || !job->info) throw_openssl(failed);
    // PBES2 spelled out, since OpenSSL's encoder takes only its default count.
    job->scheme.reset(PKCS5_pbe2_set_iv_ex(cipher.get(), iterations, nullptr, SALT_SIZE, nullptr,
                                           NID_hmacWithSHA256, nullptr));
    if (!job->scheme) throw_openssl(failed);
    run_stoppable([job, failed] {
        job->sealed.reset(PKCS8_set0_pbe_ex(reinterpret_cast<const char*>(job->passphrase.data()),
                                            static_cast<int>(job->passphrase.size()), job->info.get(),
                                            job->scheme.get(), nullptr, nullptr));
        // OpenSSL's reasons are kept per thread: read on this one.
        if (!job->sealed) throw_openssl(failed);
        (void)job->scheme.release();  // the sealed key owns it now
    });
    Bio bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PKCS8(bio.get(), job->sealed.get()) != 1) throw_openssl(failed);
    SecretBytes pem = bio_text(bio.get());
    if (!as_text(pem).starts_with(ENCRYPTED_HEADER)) throw Error("Private key encoder did not write PKCS#8");
    return pem;
}

std::vector<std::uint8_t> raw_public_key(const EVP_PKEY* key) {
    // The coordinates, not the encoded point: its format follows the key file.
    const Bignum x = bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X);
    const Bignum y = bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y);
    if (!x || !y) throw_openssl("Cannot read the public key");
    return raw_pair(x.get(), y.get());
}

Pkey public_key_from_raw(std::span<const std::uint8_t> raw) {
    if (raw.size() != P256_RAW_SIZE) return nullptr;
    std::uint8_t point[1 + P256_RAW_SIZE] = {POINT_CONVERSION_UNCOMPRESSED};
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

std::vector<std::uint8_t> der_to_raw(std::span<const unsigned char> der) {
    const unsigned char* p = der.data();
    EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
    if (!sig) throw_openssl("Cannot read the signature");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    return raw_pair(r, s);
}

std::vector<unsigned char> raw_to_der(std::span<const std::uint8_t> raw) {
    if (raw.size() != P256_RAW_SIZE) return {};
    EcdsaSig sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(raw.data(), P256_VALUE_SIZE, nullptr);
    BIGNUM* s = BN_bin2bn(raw.data() + P256_VALUE_SIZE, P256_VALUE_SIZE, nullptr);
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

std::vector<std::uint8_t> signature_from_outside(std::span<const std::uint8_t> bytes,
                                                 const std::string& source) {
    const std::string refused = source + ": not a P-256 signature";
    EcdsaSig sig;
    if (bytes.size() == P256_RAW_SIZE) {
        sig.reset(ECDSA_SIG_new());
        Bignum r(BN_bin2bn(bytes.data(), P256_VALUE_SIZE, nullptr));
        Bignum s(BN_bin2bn(bytes.data() + P256_VALUE_SIZE, P256_VALUE_SIZE, nullptr));
        if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1)
            throw_openssl("Cannot read the signature");
        (void)r.release();  // the signature owns both now
        (void)s.release();
    } else {
        if (bytes.size() == P384_RAW_SIZE || bytes.size() == P521_RAW_SIZE)
            throw Error(refused + " (" + std::to_string(bytes.size()) +
                        " bytes: r||s of a larger curve; a raw P-256 signature is 64 bytes)");
        const unsigned char* p = bytes.data();
        sig.reset(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(bytes.size())));
        if (!sig) {
            ERR_clear_error();
            throw Error(refused + " (neither 64 bytes r||s nor an ECDSA-Sig-Value in strict DER)");
        }
        const auto used = static_cast<std::size_t>(p - bytes.data());
        if (used != bytes.size())
            throw Error(refused + " (" + std::to_string(bytes.size() - used) +
                        " bytes after the DER ECDSA-Sig-Value)");
        // DER has one encoding of each value; BER's others (a long length
        // form, a padded INTEGER) are what a strict reader refuses.
        unsigned char* again = nullptr;
        const int size = i2d_ECDSA_SIG(sig.get(), &again);
        if (size <= 0) throw_openssl("Cannot encode the signature");
        const bool same =
            static_cast<std::size_t>(size) == bytes.size() && std::equal(bytes.begin(), bytes.end(), again);
        OPENSSL_free(again);
        if (!same)
            throw Error(refused + " (not strict DER: a length or an INTEGER is not in its shortest form)");
    }
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    const std::unique_ptr<EC_GROUP, OpensslFree<EC_GROUP_free>> group(
        EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!group) throw_openssl("Cannot load the curve P-256");
    const BIGNUM* order = EC_GROUP_get0_order(group.get());
    for (const auto& [name, value] : {std::pair{"r", r}, std::pair{"s", s}}) {
        // d2i_ECDSA_SIG refuses negative values already.
        if (BN_is_zero(value)) throw Error(refused + " (" + name + " is zero)");
        if (BN_num_bytes(value) > static_cast<int>(P256_VALUE_SIZE))
            throw Error(refused + " (" + name + " is wider than 32 bytes: a signature of a larger curve)");
        if (BN_cmp(value, order) >= 0)
            throw Error(refused + " (" + name + " is not below the order of P-256)");
    }
    return raw_pair(r, s);
}

}  // namespace vorlax
