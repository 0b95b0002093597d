#include "keys/signing.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "base/error.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

using test::read_bytes;
using test::read_text;
using test::run_program;
using test::TempDir;
using test::write_bytes;
using test::write_text;
using Bytes = std::vector<std::uint8_t>;

// A P-256 key whose public X and Y both begin with a zero byte (found by a
// search), so a raw form that loses leading zeros shows at once.
// X = 005f140e..., Y = 0008444538...
constexpr const char* LEADING_ZERO_KEY =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIM9IGDj8UPuY/0e0Sc6N0ck9ugrqO9f9cSw//ZGSwxQhoAoGCCqGSM49\n"
    "AwEHoUQDQgAEAF8UDuHVgA6O0UMxyhK77sMeA3Q3yvrVetKcuU9/f28ACERFOG9M\n"
    "ADJe8Qpo4o8ujHo0UXPOoyV/TkHE4Fdq4Q==\n"
    "-----END EC PRIVATE KEY-----\n";

Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

Bytes bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// DER SubjectPublicKeyInfo of a P-256 public key: the fixed header for
// id-ecPublicKey/prime256v1, then the uncompressed point 04||X||Y.
Bytes spki_der(const Bytes& raw) {
    Bytes der = from_hex("3059301306072a8648ce3d020106082a8648ce3d03010703420004");
    der.insert(der.end(), raw.begin(), raw.end());
    return der;
}

// DER INTEGER of a 32-byte big-endian value: leading zeros dropped, one zero
// put back when the top bit is set.
Bytes der_integer(const std::uint8_t* value) {
    std::size_t skip = 0;
    while (skip < 31 && value[skip] == 0)
        ++skip;
    Bytes out(value + skip, value + 32);
    if (out[0] & 0x80) out.insert(out.begin(), 0);
    out.insert(out.begin(), {0x02, static_cast<std::uint8_t>(out.size())});
    return out;
}

// DER ECDSA-Sig-Value of a raw r||s, built here rather than by the library.
Bytes sig_der(const Bytes& raw) {
    Bytes body = der_integer(raw.data());
    const Bytes s = der_integer(raw.data() + 32);
    body.insert(body.end(), s.begin(), s.end());
    body.insert(body.begin(), {0x30, static_cast<std::uint8_t>(body.size())});
    return body;
}

// Raw r||s of a DER ECDSA-Sig-Value as `openssl dgst -sign` writes it.
Bytes sig_raw(const Bytes& der) {
    Bytes raw;
    std::size_t at = 2;
    for (int i = 0; i < 2; ++i) {
        const std::size_t length = der.at(at + 1);
        const auto start = der.begin() + static_cast<std::ptrdiff_t>(at + 2);
        Bytes value(start, start + static_cast<std::ptrdiff_t>(length));
        while (value.size() > 32 && value.front() == 0)
            value.erase(value.begin());
        raw.insert(raw.end(), 32 - value.size(), 0);
        raw.insert(raw.end(), value.begin(), value.end());
        at += 2 + length;
    }
    return raw;
}

test::RunResult openssl(const std::vector<std::string>& args, const std::string& cwd) {
    return run_program("openssl", args, cwd);
}

class SigningKeyFile : public ::testing::Test {
protected:
    std::string key_file(const std::string& name, const std::string& pem) {
        write_text(dir / name, pem);
        return dir / name;
    }

    // The raw public key that openssl itself reads from a private key file.
    Bytes openssl_public_key(const std::string& key_path) {
        auto r = openssl({"ec", "-in", key_path, "-pubout", "-conv_form", "uncompressed", "-outform", "DER",
                          "-out", dir / "openssl_pub.der"},
                         dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        Bytes der = read_bytes(dir / "openssl_pub.der");
        return Bytes(der.end() - 64, der.end());
    }

    // Checks a raw signature over `data` with `openssl dgst -verify`.
    bool openssl_verifies(const Bytes& raw_public_key, const Bytes& data, const Bytes& signature) {
        write_bytes(dir / "pub.der", spki_der(raw_public_key));
        write_bytes(dir / "data", data);
        write_bytes(dir / "sig.der", sig_der(signature));
        auto r =
            openssl({"dgst", "-sha256", "-verify", "pub.der", "-signature", "sig.der", "data"}, dir.path());
        return r.status == 0 && r.out == "Verified OK\n";
    }

    TempDir dir;
};

TEST_F(SigningKeyFile, GeneratedKeyFileIsSec1PemThatOpensslAccepts) {
    write_text(dir / "k.pem", "an older file, world-readable\n");
    ::chmod((dir / "k.pem").c_str(), 0644);
    Signing signing("");
    signing.gen_key(dir / "k.pem");

    struct stat st {};
    ASSERT_EQ(::stat((dir / "k.pem").c_str(), &st), 0);
    if (test::FILE_MODES) {
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    const std::string pem = read_text(dir / "k.pem");
    EXPECT_TRUE(pem.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << pem;
    EXPECT_TRUE(pem.ends_with("\n-----END EC PRIVATE KEY-----\n")) << pem;
    EXPECT_EQ(pem.find('\r'), std::string::npos);
    std::istringstream lines(pem);
    std::vector<std::string> body;
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("-----")) body.push_back(line);
    ASSERT_EQ(body.size(), 3u);  // 121 bytes of DER: 164 Base64 characters
    EXPECT_EQ(body[0].size(), 64u);
    EXPECT_EQ(body[1].size(), 64u);
    EXPECT_EQ(body[2].size(), 36u);

    auto check = openssl({"ec", "-in", "k.pem", "-check", "-noout"}, dir.path());
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.err.find("EC Key valid."), std::string::npos) << check.err;
    // Version 1, the named curve P-256 and the uncompressed point.
    auto asn1 = openssl({"asn1parse", "-in", "k.pem"}, dir.path());
    EXPECT_NE(asn1.out.find("INTEGER           :01"), std::string::npos) << asn1.out;
    EXPECT_NE(asn1.out.find("OBJECT            :prime256v1"), std::string::npos) << asn1.out;
    EXPECT_NE(asn1.out.find("BIT STRING"), std::string::npos) << asn1.out;

    const Bytes vk = signing.get_vk();
    EXPECT_EQ(vk, openssl_public_key(dir / "k.pem"));
    Signing reloaded("");
    EXPECT_FALSE(reloaded.load_key(dir / "k.pem"));
    EXPECT_EQ(reloaded.get_vk(), vk);
}

TEST_F(SigningKeyFile, GenKeyIntoMissingFolderFailsWithSystemMessage) {
    Signing signing("");
    try {
        signing.gen_key(dir / "no/such/k.pem");
        FAIL() << "gen_key succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(test::posix_system_texts(e.what()), dir / "no/such/k.pem" + ": No such file or directory");
    }
}

TEST_F(SigningKeyFile, LoadsKeysThatOpensslWrites) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> commands;  // writing k.pem
        const char* marker;                              // proves the fixture's form
    };
    const std::vector<Case> cases = {
        {"PKCS#8 from genpkey",
         {{"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "k.pem"}},
         "-----BEGIN PRIVATE KEY-----"},
        {"SEC 1 after EC PARAMETERS, from ecparam -genkey",
         {{"ecparam", "-name", "prime256v1", "-genkey", "-out", "k.pem"}},
         "-----BEGIN EC PARAMETERS-----"},
        {"SEC 1 with a compressed public point",
         {{"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "k0.pem"},
          {"ec", "-in", "k0.pem", "-conv_form", "compressed", "-out", "k.pem"}},
         "-----BEGIN EC PRIVATE KEY-----"},
        {"SEC 1 without the public point",
         {{"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "k0.pem"},
          {"ec", "-in", "k0.pem", "-no_public", "-out", "k.pem"}},
         "-----BEGIN EC PRIVATE KEY-----"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& command : c.commands)
            ASSERT_EQ(openssl(command, dir.path()).status, 0);
        ASSERT_NE(read_text(dir / "k.pem").find(c.marker), std::string::npos);
        Signing signing("");
        EXPECT_FALSE(signing.load_key(dir / "k.pem"));
        EXPECT_EQ(signing.get_vk(), openssl_public_key(dir / "k.pem"));
    }
}

TEST_F(SigningKeyFile, LeadingZeroCoordinatesKeepTheirPlace) {
    Signing signing("");
    signing.load_key(key_file("z.pem", LEADING_ZERO_KEY));
    const Bytes vk = signing.get_vk();
    ASSERT_EQ(vk.size(), 64u);
    EXPECT_EQ(vk[0], 0x00);
    EXPECT_EQ(vk[1], 0x5f);
    EXPECT_EQ(vk[32], 0x00);
    EXPECT_EQ(vk[33], 0x08);
    EXPECT_EQ(vk, openssl_public_key(dir / "z.pem"));
}

// Encrypted keys are read, with their pass phrase: see key_passphrase_test.cpp.
TEST_F(SigningKeyFile, RefusesWhatIsNotAP256Key) {
    struct Case {
        const char* what;
        std::vector<std::string> command;  // writing bad.pem; empty: `text` is the file
        std::string text;
        std::string message;  // after "<path>: "
    };
    const std::vector<Case> cases = {
        {"P-384",
         {"ecparam", "-name", "secp384r1", "-genkey", "-noout", "-out", "bad.pem"},
         "",
         "key on curve secp384r1; only P-256 (prime256v1) is accepted"},
        {"explicit curve parameters",
         {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-param_enc", "explicit", "-out", "bad.pem"},
         "",
         "the key spells out its curve parameters; only the named curve P-256 is accepted"},
        {"RSA",
         {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", "bad.pem"},
         "",
         "RSA key; only EC P-256 keys are accepted"},
        {"Ed25519",
         {"genpkey", "-algorithm", "ED25519", "-out", "bad.pem"},
         "",
         "ED25519 key; only EC P-256 keys are accepted"},
        {"public key only",
         {"ec", "-in", "good.pem", "-pubout", "-out", "bad.pem"},
         "",
         "not a PEM EC private key (no private key block found)"},
        {"EC PARAMETERS only",
         {"ecparam", "-name", "prime256v1", "-out", "bad.pem"},
         "",
         "not a PEM EC private key (no private key block found)"},
        {"empty file", {}, "", "not a PEM EC private key (no private key block found)"},
        {"binary garbage",
         {},
         std::string("\x30\x77\x02\x01\x01\x00\xff", 7),
         "not a PEM EC private key (no private key block found)"},
        {"armour without a body",
         {},
         "-----BEGIN EC PRIVATE KEY-----\n-----END EC PRIVATE KEY-----\n",
         "not a PEM EC private key (damaged or unsupported content)"},
        {"truncated body",
         {},
         std::string(LEADING_ZERO_KEY).substr(0, 100) + "\n-----END EC PRIVATE KEY-----\n",
         "not a PEM EC private key (damaged or unsupported content)"},
    };
    ASSERT_EQ(openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "good.pem"}, dir.path())
                  .status,
              0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.command.empty())
            write_text(dir / "bad.pem", c.text);
        else
            ASSERT_EQ(openssl(c.command, dir.path()).status, 0);
        Signing signing("");
        signing.load_key(dir / "good.pem");
        const Bytes before = signing.get_vk();
        try {
            signing.load_key(dir / "bad.pem");
            ADD_FAILURE() << "loaded";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), dir / "bad.pem" + ": " + c.message);
        }
        EXPECT_EQ(signing.get_vk(), before);  // a failed load keeps the current key
    }
}

TEST_F(SigningKeyFile, UnreadableFilesFailWithTheSystemMessage) {
    std::filesystem::create_directory(dir / "folder");
    for (const std::string& name : {std::string("missing.pem"), std::string("folder")}) {
        Signing signing("");
        EXPECT_THROW(signing.load_key(dir / name), Error);
    }
    try {
        Signing("").load_key(dir / "missing.pem");
    } catch (const Error& e) {
        EXPECT_EQ(test::posix_system_texts(e.what()), dir / "missing.pem" + ": No such file or directory");
    }
}

TEST_F(SigningKeyFile, DamagedKeyTextsNeverCrash) {
    const std::string good = LEADING_ZERO_KEY;
    std::vector<std::string> texts;
    for (std::size_t length = 0; length < good.size(); ++length)
        texts.push_back(good.substr(0, length));
    for (std::size_t at = 0; at < good.size(); ++at) {
        std::string flipped = good;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
        texts.push_back(flipped);
    }
    const Bytes message = bytes_of("message");
    for (std::size_t i = 0; i < texts.size(); ++i) {
        Signing signing("");
        try {
            // A new file for each text: a file emptied and written again is
            // flushed to the disk at its close (ext4), a wait per text.
            signing.load_key(key_file("d" + std::to_string(i) + ".pem", texts[i]));
            EXPECT_EQ(signing.get_vk().size(), 64u);
            EXPECT_TRUE(signing.verify(message, signing.sign(message)));
        } catch (const Error&) {
            // Refusing the text is fine; crashing or another exception is not.
        }
    }
}

TEST_F(SigningKeyFile, KnownDefaultKeyIsRecognisedByItsPrivateValue) {
    Signing maker("");
    maker.gen_key(dir / "default.pem");
    const std::string default_pem = read_text(dir / "default.pem");
    // The same private value in other PEM forms is still the default key.
    ASSERT_EQ(
        openssl({"pkcs8", "-topk8", "-nocrypt", "-in", "default.pem", "-out", "p8.pem"}, dir.path()).status,
        0);
    ASSERT_EQ(
        openssl({"ec", "-in", "default.pem", "-conv_form", "compressed", "-out", "c.pem"}, dir.path()).status,
        0);
    maker.gen_key(dir / "other.pem");

    Signing signing(default_pem);
    EXPECT_TRUE(signing.load_key(dir / "default.pem"));
    EXPECT_TRUE(signing.load_key(dir / "p8.pem"));
    EXPECT_TRUE(signing.load_key(dir / "c.pem"));
    EXPECT_FALSE(signing.load_key(dir / "other.pem"));
    EXPECT_FALSE(signing.load_key(key_file("z.pem", LEADING_ZERO_KEY)));
    EXPECT_FALSE(Signing("").load_key(dir / "default.pem"));  // no setting: nothing is default
}

TEST_F(SigningKeyFile, UndecodableDefaultKeyFailsEveryLoadBeforeTheFileIsOpened) {
    const std::string good = key_file("z.pem", LEADING_ZERO_KEY);
    for (const std::string& path : {good, dir / "missing.pem"}) {
        try {
            Signing("not a key").load_key(path);
            ADD_FAILURE() << "loaded " << path;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "default key setting: not a PEM EC private key (no private key block found)");
        }
    }
}

TEST_F(SigningKeyFile, BuiltInDefaultKeySettingDecodes) {
    const std::string setting = default_key_setting();
    if (setting.empty()) GTEST_SKIP() << "built without a default key";
    Signing signing(setting);
    EXPECT_TRUE(signing.load_key(key_file("default.pem", setting)));
    EXPECT_FALSE(signing.load_key(key_file("z.pem", LEADING_ZERO_KEY)));
}

TEST_F(SigningKeyFile, WithoutAKeyEveryOperationFails) {
    Signing signing("");
    const Bytes data = bytes_of("data");
    auto message = [](auto&& operation) {
        try {
            operation();
        } catch (const Error& e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };
    EXPECT_EQ(message([&] { signing.sign(data); }), "Can't save key. No key created/loaded");
    EXPECT_EQ(message([&] { signing.verify(data, Bytes(64)); }), "Can't save key. No key created/loaded");
    EXPECT_EQ(message([&] { signing.get_vk(); }), "Can't get key. No key created/loaded");
}

TEST_F(SigningKeyFile, SignaturesVerifyWithOpensslAcrossLeadingZeros) {
    Signing signing("");
    signing.load_key(key_file("z.pem", LEADING_ZERO_KEY));
    const Bytes vk = signing.get_vk();

    // About one signature in 128 has an r or s that begins with a zero byte.
    Bytes data = bytes_of("firmware descriptor 0000");
    Bytes zero_r;
    Bytes zero_s;
    for (int i = 0; i < 20000 && (zero_r.empty() || zero_s.empty()); ++i) {
        data.back() = static_cast<std::uint8_t>(i);
        data[data.size() - 2] = static_cast<std::uint8_t>(i >> 8);
        Bytes sig = signing.sign(data);
        ASSERT_EQ(sig.size(), 64u);
        Bytes signed_data = data;
        signed_data.insert(signed_data.end(), sig.begin(), sig.end());  // data||sig
        if (sig[0] == 0 && zero_r.empty()) zero_r = signed_data;
        if (sig[32] == 0 && zero_s.empty()) zero_s = signed_data;
    }
    ASSERT_FALSE(zero_r.empty());
    ASSERT_FALSE(zero_s.empty());
    for (const Bytes& both : {zero_r, zero_s}) {
        const Bytes d(both.begin(), both.end() - 64);
        const Bytes sig(both.end() - 64, both.end());
        EXPECT_TRUE(signing.verify(d, sig));
        EXPECT_TRUE(openssl_verifies(vk, d, sig));
    }

    // And the other way round: a signature that openssl makes verifies here.
    write_text(dir / "data", "made by openssl");
    ASSERT_EQ(openssl({"dgst", "-sha256", "-sign", "z.pem", "-out", "sig.der", "data"}, dir.path()).status,
              0);
    EXPECT_TRUE(signing.verify(bytes_of("made by openssl"), sig_raw(read_bytes(dir / "sig.der"))));
}

TEST_F(SigningKeyFile, MalformedOrWrongSignaturesAreFalseNeverFailures) {
    Signing signing("");
    signing.load_key(key_file("z.pem", LEADING_ZERO_KEY));
    const Bytes data = bytes_of("message");
    const Bytes good = signing.sign(data);
    // P-256 group order n: an r or s of n or more is out of range.
    const Bytes n = from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    auto with = [&](std::size_t at, const Bytes& half) {
        Bytes sig = good;
        std::copy(half.begin(), half.end(), sig.begin() + static_cast<std::ptrdiff_t>(at));
        return sig;
    };
    auto flipped = [&](std::size_t at) {
        Bytes sig = good;
        sig[at] ^= 0x01;
        return sig;
    };
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"63 bytes", Bytes(good.begin(), good.end() - 1)},
        {"65 bytes",
         [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }()},
        {"all zero", Bytes(64, 0x00)},
        {"all 0xff", Bytes(64, 0xff)},
        {"r = 0", with(0, Bytes(32, 0))},
        {"s = 0", with(32, Bytes(32, 0))},
        {"r = n", with(0, n)},
        {"s = n", with(32, n)},
        {"r changed", flipped(5)},
        {"s changed", flipped(63)},
        {"halves swapped",
         [&] {
             Bytes b(good.begin() + 32, good.end());
             b.insert(b.end(), good.begin(), good.begin() + 32);
             return b;
         }()},
    };
    for (const auto& [what, sig] : cases) {
        SCOPED_TRACE(what);
        bool result = true;
        EXPECT_NO_THROW(result = signing.verify(data, sig));
        EXPECT_FALSE(result);
    }
    EXPECT_TRUE(signing.verify(data, good));
    EXPECT_FALSE(signing.verify(bytes_of("messagE"), good));
    EXPECT_FALSE(signing.verify({}, good));
}

// RFC 6979 A.2.5: P-256, SHA-256, message "sample".
TEST_F(SigningKeyFile, Rfc6979VectorWhereDeterministicNoncesAreSupported) {
    const std::string x = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
    const Bytes ux_uy = from_hex(
        "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
        "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
    const Bytes r_s = from_hex(
        "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
        "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
    // SEC 1 ECPrivateKey with only the private value and the named curve.
    write_bytes(dir / "x.der", from_hex("30310201010420" + x + "a00a06082a8648ce3d030107"));
    ASSERT_EQ(openssl({"ec", "-inform", "DER", "-in", "x.der", "-out", "x.pem"}, dir.path()).status, 0);

    Signing signing("");
    signing.load_key(dir / "x.pem");
    EXPECT_EQ(signing.get_vk(), ux_uy);
    EXPECT_TRUE(signing.verify(bytes_of("sample"), r_s));
    if (!Signing::deterministic_nonces())
        GTEST_SKIP() << "this OpenSSL has no deterministic nonces; signatures use random ones";
    EXPECT_EQ(signing.sign(bytes_of("sample")), r_s);
}

TEST_F(SigningKeyFile, NonceMethodFollowsWhatTheOpensslInUseOffers) {
    // OpenSSL 3.2 brought RFC 6979; 3.0 ignores the parameter without a word.
    EXPECT_EQ(Signing::deterministic_nonces(), OpenSSL_version_num() >= 0x30200000UL);
    Signing signing("");
    signing.load_key(key_file("z.pem", LEADING_ZERO_KEY));
    const Bytes data = bytes_of("same data");
    EXPECT_EQ(signing.sign(data) == signing.sign(data), Signing::deterministic_nonces());
}

TEST_F(SigningKeyFile, SelfTestPrintsItsLinesAndASignatureOpensslAccepts) {
    std::ostringstream out;
    Signing signing("");
    signing.test(out);
    std::istringstream in(out.str());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 8u) << out.str();

    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, std::regex("public key = ([0-9a-f]{128})")));
    const Bytes vk = from_hex(m[1].str());
    ASSERT_TRUE(std::regex_match(lines[2], m, std::regex("sig = ([0-9A-F]{128})")));
    const Bytes sig = from_hex(m[1].str());
    // Each item is "0x" and the byte in lower-case hex without leading zeros.
    auto list_of = [](const std::string& line) {
        Bytes bytes;
        const std::regex item("0x(0|[1-9a-f][0-9a-f]?)(, |$)");
        for (auto it = std::sregex_iterator(line.begin(), line.end(), item); it != std::sregex_iterator();
             ++it)
            bytes.push_back(static_cast<std::uint8_t>(std::stoul((*it)[1].str(), nullptr, 16)));
        return bytes;
    };
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("(0x[0-9a-f]+, ){63}0x[0-9a-f]+"))) << lines[1];
    EXPECT_EQ(list_of(lines[1]), vk);
    EXPECT_EQ(list_of(lines[3]), sig);
    EXPECT_EQ(lines[4], "result = True");
    EXPECT_EQ(lines[5], lines[0]);  // the rebuilt public key
    EXPECT_EQ(lines[6], "result = True");
    EXPECT_EQ(lines[7], "result = True");
    EXPECT_TRUE(openssl_verifies(vk, bytes_of("message"), sig));
    EXPECT_THROW(signing.get_vk(), Error);  // the self-test keeps its key to itself
}

TEST(SigningCode, PublicKeyAsCSource) {
    Bytes raw(64);
    for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<std::uint8_t>(i * 5);
    std::tm when{};
    when.tm_year = 2024 - 1900;
    when.tm_mon = 2;  // March
    when.tm_mday = 7;
    when.tm_hour = 9;
    when.tm_min = 5;
    when.tm_sec = 3;
    EXPECT_EQ(Signing::vk_code(raw, when),
              "\n/* This file was automatically generated by Vorlax on 2024-03-07 at 09:05:03 */\n"
              "\n#include <stdint.h>\n"
              "\n__align(4) const uint8_t pk[64] =\n{\n"
              "    0x00, 0x05, 0x0a, 0x0f, 0x14, 0x19, 0x1e, 0x23, 0x28, 0x2d, 0x32, 0x37, 0x3c, "
              "0x41, 0x46, 0x4b, 0x50, 0x55, 0x5a, 0x5f, 0x64, 0x69, 0x6e, 0x73, 0x78, 0x7d, 0x82, "
              "0x87, 0x8c, 0x91, 0x96, 0x9b,\n"
              "    0xa0, 0xa5, 0xaa, 0xaf, 0xb4, 0xb9, 0xbe, 0xc3, 0xc8, 0xcd, 0xd2, 0xd7, 0xdc, "
              "0xe1, 0xe6, 0xeb, 0xf0, 0xf5, 0xfa, 0xff, 0x04, 0x09, 0x0e, 0x13, 0x18, 0x1d, 0x22, "
              "0x27, 0x2c, 0x31, 0x36, 0x3b,\n"
              "};\n");
}

}  // namespace
}  // namespace vorlax
