#include "keys/key_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/encrypted_key.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// RFC 6979 A.2.5: the P-256 public key Ux||Uy and the signature r||s over "sample".
const Bytes UX_UY = from_hex(
    "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
const Bytes R = from_hex("efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716");
const Bytes S = from_hex("f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");

TEST(KeyCodec, RawPublicKeyRebuildsOnlyForAPointOnTheCurve) {
    const Pkey key = public_key_from_raw(UX_UY);
    ASSERT_TRUE(key);
    EXPECT_EQ(raw_public_key(key.get()), UX_UY);

    // The last bit of Y flipped.
    const Bytes off_curve = cat({Bytes(UX_UY.begin(), UX_UY.end() - 1), {0x98}});
    const std::vector<std::pair<const char*, Bytes>> refused = {
        {"Y changed", off_curve},
        {"all zero", Bytes(64, 0x00)},
        {"63 bytes", Bytes(UX_UY.begin(), UX_UY.end() - 1)},
        {"65 bytes", cat({UX_UY, {0x00}})},
    };
    for (const auto& [what, raw] : refused)
        EXPECT_FALSE(public_key_from_raw(raw)) << what;
}

TEST(KeyCodec, SignatureFormsConvertBothWays) {
    // SEQUENCE { INTEGER r, INTEGER s }; both top bits set, so each gets a zero byte.
    const Bytes der = cat({{0x30, 0x46, 0x02, 0x21, 0x00}, R, {0x02, 0x21, 0x00}, S});
    EXPECT_EQ(raw_to_der(cat({R, S})), der);
    EXPECT_EQ(der_to_raw(der), cat({R, S}));
    // Small values keep their place in the fixed 32-byte halves: r = 1, s = 2.
    Bytes small(64, 0x00);
    small[31] = 1;
    small[63] = 2;
    EXPECT_EQ(der_to_raw(Bytes{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}), small);
    EXPECT_EQ(raw_to_der(small), (Bytes{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}));
    EXPECT_TRUE(raw_to_der(Bytes(63, 0x01)).empty());
}

TEST(KeyCodec, DerSignatureThatIsNotP256Fails) {
    // r has 33 significant bytes: valid DER, but no P-256 value.
    const Bytes wide = cat({{0x30, 0x46, 0x02, 0x21, 0x01}, R, {0x02, 0x21, 0x00}, S});
    try {
        der_to_raw(wide);
        ADD_FAILURE() << "converted";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Key or signature value does not fit 32 bytes");
    }
    try {
        der_to_raw(Bytes{0x30, 0x06, 0x02, 0x01});
        ADD_FAILURE() << "converted";
    } catch (const Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Cannot read the signature (")) << e.what();
    }
}

// The failure message of `action`, or "" when it does not fail.
template <typename F>
std::string failure_of(F action) {
    try {
        action();
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

TEST(KeyCodec, OutsideSignatureTakesExactlyTheValuesOfP256) {
    const Bytes n = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    const Bytes n_minus_1 = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550");
    Bytes one(32, 0x00);
    one[31] = 1;
    // Accepted: DER with both top bits set, DER of small values, r||s, n - 1.
    const Bytes der = cat({{0x30, 0x46, 0x02, 0x21, 0x00}, R, {0x02, 0x21, 0x00}, S});
    EXPECT_EQ(signature_from_outside(der, "sig"), cat({R, S}));
    EXPECT_EQ(signature_from_outside(Bytes{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01}, "sig"),
              cat({one, one}));
    EXPECT_EQ(signature_from_outside(cat({R, S}), "sig"), cat({R, S}));
    EXPECT_EQ(signature_from_outside(cat({n_minus_1, one}), "sig"), cat({n_minus_1, one}));
    EXPECT_EQ(
        signature_from_outside(cat({{0x30, 0x26, 0x02, 0x01, 0x01, 0x02, 0x21, 0x00}, n_minus_1}), "sig"),
        cat({one, n_minus_1}));

    // Refused: n itself in either form and either place, all ones.
    EXPECT_EQ(failure_of([&] {
                  signature_from_outside(cat({n, one}), "sig");
              }),
              "sig: not a P-256 signature (r is not below the order of P-256)");
    EXPECT_EQ(failure_of([&] {
                  signature_from_outside(cat({one, Bytes(32, 0xff)}), "sig");
              }),
              "sig: not a P-256 signature (s is not below the order of P-256)");
    EXPECT_EQ(failure_of([&] {
                  signature_from_outside(cat({{0x30, 0x26, 0x02, 0x01, 0x01, 0x02, 0x21, 0x00}, n}), "sig");
              }),
              "sig: not a P-256 signature (s is not below the order of P-256)");
    EXPECT_EQ(failure_of([&] { signature_from_outside(Bytes(64, 0x00), "sig"); }),
              "sig: not a P-256 signature (r is zero)");
}

// Keys encrypted by the openssl command line, in both of its forms.
class KeyCodecEncrypted : public ::testing::Test {
protected:
    void SetUp() override {
        run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes-256-cbc", "-pass",
             "pass:correct horse", "-out", "p8.pem"});
        run({"ec", "-in", "p8.pem", "-passin", "pass:correct horse", "-aes256", "-passout",
             "pass:correct horse", "-out", "traditional.pem"});
        run({"pkey", "-in", "p8.pem", "-passin", "pass:correct horse", "-out", "plain.pem"});
        // The other schemes openssl writes: scrypt at its own cost, and PKCS#12's PBE.
        run({"pkcs8", "-topk8", "-in", "plain.pem", "-scrypt", "-passout", "pass:correct horse", "-out",
             "scrypt.pem"});
        run({"pkcs8", "-topk8", "-in", "plain.pem", "-v1", "PBE-SHA1-3DES", "-passout", "pass:correct horse",
             "-out", "pbes1.pem"});
    }

    void run(const std::vector<std::string>& args) {
        const auto r = test::run_program("openssl", args, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
    }

    std::string pem(const std::string& name) const { return test::read_text(dir / name); }

    test::TempDir dir;
};

TEST_F(KeyCodecEncrypted, DecodedWithTheirPassPhraseAskedOnce) {
    ASSERT_NE(pem("p8.pem").find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
    ASSERT_NE(pem("traditional.pem").find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
    const Bytes expected = raw_public_key(decode_private_key(pem("plain.pem"), "plain.pem", [] {
                                              ADD_FAILURE() << "asked for a key that is not encrypted";
                                              return SecretBytes();
                                          }).get());
    for (const std::string name : {"p8.pem", "traditional.pem", "scrypt.pem", "pbes1.pem"}) {
        SCOPED_TRACE(name);
        const auto passphrase = [](const char* text, int& asked) {
            return [text, &asked] {
                ++asked;
                return SecretBytes(text, text + std::strlen(text));
            };
        };
        int asked = 0;
        EXPECT_EQ(
            raw_public_key(decode_private_key(pem(name), name, passphrase("correct horse", asked)).get()),
            expected);
        EXPECT_EQ(asked, 1);

        asked = 0;
        EXPECT_EQ(failure_of([&] { decode_private_key(pem(name), name, passphrase("wrong horse", asked)); }),
                  name + ": wrong pass phrase, or the encrypted key is damaged");
        EXPECT_EQ(asked, 1);

        // The source's own failure (no terminal, say) is what the caller sees.
        EXPECT_EQ(failure_of([&] {
                      decode_private_key(pem(name), name,
                                         []() -> SecretBytes { throw Error("no pass phrase"); });
                  }),
                  "no pass phrase");
    }
}

// A key file that asks for a derivation above the bounds is refused by the
// parameter it gives, before its pass phrase is asked for; at the bounds it
// is derived (see key_passphrase_test.cpp, where a stop ends that at once).
TEST(KeyCodec, DerivationsAboveTheBoundsRefusedBeforeThePassPhrase) {
    const std::string after = "; refused before deriving the key";
    struct Case {
        const char* what;
        std::string pem;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"one PBKDF2 iteration too many", test::pbkdf2_key_pem(test::big_endian(10000001)),
         "k.pem: the PBKDF2 iteration count 10000001 is above the bound of 10000000" + after},
        {"a count that overflows 64 bits", test::pbkdf2_key_pem(Bytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0}),
         "k.pem: the PBKDF2 iteration count 18446744073709551616 is above the bound of 10000000" + after},
        {"PBES1", test::pbes1_key_pem(10000001),
         "k.pem: the PBE-SHA1-DES iteration count 10000001 is above the bound of 10000000" + after},
        // 16384*8*65 = 8519680 > 2^23, in 128*8*(16384+65+2) = 16845824 bytes.
        {"scrypt's p multiplies the time", test::scrypt_key_pem(16384, 8, 65),
         "k.pem: the scrypt work N*r*p = 16384*8*65 = 8519680 is above the bound of 8388608" + after},
        // 32768*8*1 = 262144, but 128*8*(32768+1+2) = 33557504 bytes > 32 MiB.
        {"scrypt's memory", test::scrypt_key_pem(32768, 8, 1),
         "k.pem: the scrypt memory 128*r*(N+p+2) = 128*8*(32768+1+2) = 33557504 bytes is above the bound of "
         "33554432" +
             after},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int asked = 0;
        EXPECT_EQ(failure_of([&] {
                      decode_private_key(c.pem, "k.pem", [&asked] {
                          ++asked;
                          return SecretBytes(8, 'x');
                      });
                  }),
                  c.err);
        EXPECT_EQ(asked, 0);
    }
    // The case that was seen: inspect --public_key on a key of 2^31-1 PBKDF2 rounds.
    test::TempDir dir;
    test::write_text(dir / "slow.pem", test::pbkdf2_key_pem(test::big_endian(2147483647)));
    EXPECT_EQ(
        failure_of([&] { read_public_key(dir / "slow.pem"); }),
        dir / "slow.pem" + ": the PBKDF2 iteration count 2147483647 is above the bound of 10000000" + after);
}

TEST_F(KeyCodecEncrypted, EncryptedFormReadsBackWithOpenssl) {
    const Pkey key = decode_private_key(pem("plain.pem"), "plain.pem");
    const std::string phrase = "tr0ub4dor";
    // OpenSSL's own count: the form is the point here, not the cost (the
    // default is proven in key_passphrase_test.cpp).
    const SecretBytes encrypted =
        encode_encrypted_private_key(key.get(), SecretBytes(phrase.begin(), phrase.end()), 2048);
    test::write_text(dir / "mine.pem", std::string(as_text(encrypted)));
    const auto r = test::run_program(
        "openssl", {"pkey", "-in", "mine.pem", "-passin", "pass:" + phrase, "-pubout", "-out", "pub.pem"},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    run({"pkey", "-in", "plain.pem", "-pubout", "-out", "expected.pem"});
    EXPECT_EQ(pem("pub.pem"), pem("expected.pem"));
}

}  // namespace
}  // namespace vorlax
