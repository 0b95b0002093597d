#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "console/console.h"
#include "keys/signing.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

using test::read_bytes;
using test::read_text;
using test::run_program;
using test::run_vorlax;
using test::TempDir;
using test::write_text;
using Bytes = std::vector<std::uint8_t>;

const std::string WARNING =
    "\n"
    "|===============================================================|\n"
    "|##      ##    ###    ########  ##    ## #### ##    ##  ######  |\n"
    "|##  ##  ##   ## ##   ##     ## ###   ##  ##  ###   ## ##    ## |\n"
    "|##  ##  ##  ##   ##  ##     ## ####  ##  ##  ####  ## ##       |\n"
    "|##  ##  ## ##     ## ########  ## ## ##  ##  ## ## ## ##   ####|\n"
    "|##  ##  ## ######### ##   ##   ##  ####  ##  ##  #### ##    ## |\n"
    "|##  ##  ## ##     ## ##    ##  ##   ###  ##  ##   ### ##    ## |\n"
    "| ###  ###  ##     ## ##     ## ##    ## #### ##    ##  ######  |\n"
    "|===============================================================|\n"
    "|The security key you provided is insecure, as it part of a     |\n"
    "|known set of keys that have been widely distributed. Do NOT use|\n"
    "|it in your final product or your DFU procedure may be          |\n"
    "|compromised and at risk of malicious attacks.                  |\n"
    "|===============================================================|\n"
    "\n";

const std::string OLD_KEY = "an existing key file\n";
const std::string PROMPT = "File found at k.pem. Do you want to overwrite the file?  [y/N]\n";
const std::string AGAIN = "Please respond with y/n\n";
const std::string GENERATED = "Generated private key and stored it in: k.pem\n";
const std::string ABORTED = "Key generation aborted.\n";

unsigned mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The raw public key that openssl reads from a private key file.
Bytes openssl_public_key(const TempDir& dir, const std::string& key) {
    auto r =
        run_program("openssl", {"ec", "-in", key, "-pubout", "-outform", "DER", "-out", "o.der"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const Bytes der = read_bytes(dir / "o.der");
    return Bytes(der.end() - 64, der.end());
}

TEST(KeyFiles, PrivateKeyOnAFreshPathAsksNothing) {
    TempDir dir;
    auto r = run_vorlax({"keys", "generate-private-key", "k.pem"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, GENERATED);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_text(dir / "k.pem").starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
    if (test::FILE_MODES) {
        EXPECT_EQ(mode_of(dir / "k.pem"), 0600u);
    }
}

TEST(KeyFiles, OverwritePromptAnswers) {
    struct Case {
        const char* input;
        bool overwritten;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"y\n", true, PROMPT + GENERATED},
        {"YES\n", true, PROMPT + GENERATED},
        {"yEs", true, PROMPT + GENERATED},    // last line without its line end
        {"Y\r\n", true, PROMPT + GENERATED},  // a line typed on Windows
        {"\n", false, PROMPT + ABORTED},      // empty: the default, no
        {"n\n", false, PROMPT + ABORTED},
        {"NO\n", false, PROMPT + ABORTED},
        {"maybe\ny\n", true, PROMPT + AGAIN + PROMPT + GENERATED},
        {" y\nyes \nn\n", false, PROMPT + AGAIN + PROMPT + AGAIN + PROMPT + ABORTED},  // no trimming
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        TempDir dir;
        write_text(dir / "k.pem", OLD_KEY);
        ::chmod((dir / "k.pem").c_str(), 0644);
        auto r = run_vorlax({"keys", "generate-private-key", "k.pem"}, dir.path(), c.input);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        const std::string now = read_text(dir / "k.pem");
        if (c.overwritten) {
            EXPECT_TRUE(now.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
            if (test::FILE_MODES) {
                EXPECT_EQ(mode_of(dir / "k.pem"), 0600u);  // no longer world-readable
            }
        } else {
            EXPECT_EQ(now, OLD_KEY);
            if (test::FILE_MODES) {
                EXPECT_EQ(mode_of(dir / "k.pem"), 0644u);
            }
        }
    }
}

TEST(KeyFiles, EndOfInputBeforeAnAnswerFailsAndWritesNothing) {
    for (const char* input : {"", "maybe\n"}) {
        SCOPED_TRACE(input);
        TempDir dir;
        write_text(dir / "k.pem", OLD_KEY);
        auto r = run_vorlax({"keys", "generate-private-key", "k.pem"}, dir.path(), input);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "No answer: standard input ended\n");
        EXPECT_EQ(read_text(dir / "k.pem"), OLD_KEY);
    }
}

TEST(KeyFiles, AFolderAtThePathIsAskedAboutToo) {
    TempDir dir;
    std::filesystem::create_directory(dir / "k.pem");
    auto no = run_vorlax({"keys", "generate-private-key", "k.pem"}, dir.path(), "n\n");
    EXPECT_EQ(no.status, 0);
    EXPECT_EQ(no.out, PROMPT + ABORTED);
    auto yes = run_vorlax({"keys", "generate-private-key", "k.pem"}, dir.path(), "y\n");
    EXPECT_EQ(yes.status, 1);
    EXPECT_EQ(yes.out, PROMPT);
    EXPECT_EQ(yes.err, "k.pem: Is a directory\n");
}

TEST(KeyFiles, PublicKeyFileBannersDumpAndMessage) {
    TempDir dir;
    ASSERT_EQ(run_vorlax({"keys", "generate-private-key", "k.pem"}, dir.path()).status, 0);
    const Bytes expected = openssl_public_key(dir, "k.pem");
    // The suffix is appended whatever the name already ends in.
    for (const std::string name : {"pub", "pub.bin"}) {
        SCOPED_TRACE(name);
        auto r = run_vorlax({"keys", "generate-public-key", name, "--private_key", "k.pem"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_bytes(dir / (name + ".bin")), expected);
        EXPECT_EQ(r.out, banner("public key") + "\n" + hex_dump(expected) + banner("public key") +
                             "\nGenerated public key and stored it in: " + name + ".bin\n");
    }
}

TEST(KeyFiles, PublicKeyFromTheDefaultKeyWarnsAndStillWrites) {
    const std::string setting = default_key_setting();
    if (setting.empty()) GTEST_SKIP() << "built without a default key";
    TempDir dir;
    write_text(dir / "default.pem", setting);
    auto r = run_vorlax({"keys", "generate-public-key", "pub", "--private_key", "default.pem"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(WARNING + banner("public key") + "\n")) << r.out;
    EXPECT_EQ(read_bytes(dir / "pub.bin"), openssl_public_key(dir, "default.pem"));

    // The warning comes before a write that fails; no banner follows.
    auto failed = run_vorlax({"keys", "generate-public-key", "no/such/pub", "--private_key", "default.pem"},
                             dir.path());
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, WARNING);
    EXPECT_EQ(failed.err, "no/such/pub.bin: No such file or directory\n");
}

TEST(KeyFiles, PublicKeyWithoutAUsablePrivateKeyWritesNothing) {
    TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    write_text(dir / "bad.pem", "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"missing.pem", "File not found: missing.pem\n"},
        {"folder", "File not found: folder\n"},
        {"", "File not found: \n"},
        {"bad.pem", "bad.pem: not a PEM EC private key (damaged or unsupported content)\n"},
    };
    for (const auto& [key, message] : cases) {
        SCOPED_TRACE(key);
        auto r = run_vorlax({"keys", "generate-public-key", "pub", "--private_key", key}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::ifstream(dir / "pub.bin").good());
    }
}

TEST(KeyFiles, PublicKeyAsCSourceOnRequest) {
    TempDir dir;
    ASSERT_EQ(run_vorlax({"keys", "generate-private-key", "k.pem"}, dir.path()).status, 0);
    auto r = run_vorlax(
        {"keys", "generate-public-key", "pub", "--private_key", "k.pem", "--code_file", "pk.c"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        r.out.ends_with("Generated public key and stored it in: pub.bin\n"
                        "Stored the public key as C source in: pk.c\n"))
        << r.out;
    const std::string code = read_text(dir / "pk.c");
    std::smatch m;
    const std::string item = "0x[0-9a-f]{2}";
    const std::string row = "    ((?:" + item + ", ){31}" + item + "),\n";
    ASSERT_TRUE(std::regex_match(
        code, m,
        std::regex("\n/\\* This file was automatically generated by Vorlax on "
                   "\\d{4}-\\d{2}-\\d{2} at \\d{2}:\\d{2}:\\d{2} \\*/\n\n#include <stdint.h>\n"
                   "\n__align\\(4\\) const uint8_t pk\\[64\\] =\n\\{\n" +
                   row + row + "\\};\n")))
        << code;
    Bytes from_code;
    std::istringstream items(m[1].str() + ", " + m[2].str());
    for (std::string word; items >> word;)
        from_code.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
    EXPECT_EQ(from_code, read_bytes(dir / "pub.bin"));
}

TEST(KeyFiles, SelfTestCommand) {
    auto r = run_vorlax({"test"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("public key = [0-9a-f]{128}\n(0x[0-9a-f]{1,2}, ){63}0x[0-9a-f]{1,2}\n"
                          "sig = [0-9A-F]{128}\n(0x[0-9a-f]{1,2}, ){63}0x[0-9a-f]{1,2}\n"
                          "result = True\npublic key = [0-9a-f]{128}\nresult = True\nresult = True\n")))
        << r.out;
}

TEST(KeyFiles, HelpTexts) {
    auto r = run_vorlax({"keys", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Generate and display private and public keys."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Generate a private key and store it in a file in PEM format."), std::string::npos);
    EXPECT_NE(r.out.find("Generate a public key and store it in a file in CODE format."), std::string::npos);
    auto usage = run_vorlax({"keys", "generate-public-key", "pub"});
    EXPECT_EQ(usage.status, 2);  // --private_key is required
}

}  // namespace
}  // namespace vorlax
