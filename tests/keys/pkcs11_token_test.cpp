#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "console/console.h"
#include "emulated_device.h"
#include "keys/pkcs11_uri.h"
#include "keys/sec_warning.h"
#include "memory_line.h"
#include "os/work_folder.h"
#include "release/package_signing.h"
#include "serial/serial_update.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

namespace fs = std::filesystem;
using test::openssl_verify;
using test::read_bytes;
using test::run_program;
using test::run_vorlax;
using test::TempDir;
using test::write_text;
using Bytes = std::vector<std::uint8_t>;

// SoftHSM2 as the build machine has it, for its own tools (softhsm2-util,
// pkcs11-tool, the independent clients), and as vorlax loads it: on Windows
// the same SoftHSM2 built for Windows, which keeps its tokens in the same
// files, so that both read and write one token.
const std::string HOST_MODULE = "/usr/lib/softhsm/libsofthsm2.so";
#ifdef _WIN32
const std::string MODULE = VORLAX_SOFTHSM2_MODULE;
#else
const std::string MODULE = HOST_MODULE;
#endif
const std::string GENERATED = "Generated private key on token fw-signing and stored it as: release\n";

// The tests run on one thread; the programs they start inherit the environment.
void set_environment(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value ? value : "");  // an empty value removes the variable
#else
    if (value)
        ::setenv(name, value, 1);  // NOLINT(concurrency-mt-unsafe)
    else
        ::unsetenv(name);                          // NOLINT(concurrency-mt-unsafe)
#endif
}

// The path the build machine's programs see for `path`: on Windows, Wine's
// drive Z: is the build machine's root.
std::string host_path(std::string path) {
#ifdef _WIN32
    if (path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') path.erase(0, 2);
    std::replace(path.begin(), path.end(), '\\', '/');
#endif
    return path;
}

// Whether `program` is found on PATH, as `command -v` finds it (on POSIX
// without a shell started for it).
bool on_path(const std::string& program) {
#ifdef _WIN32
    return run_program("sh", {"-c", "command -v " + program}).status == 0;
#else
    const char* const path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): read only
    std::istringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (::access(((folder.empty() ? "." : folder) + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
#endif
}

// Where the token folder is made. SoftHSM2 writes an object's file again in
// place (emptied, then written) at each change, and ext4 writes such a file
// out to the disk at its close: a wait at every step of a test. The folder
// lives in memory (/dev/shm) where the system has one.
std::string token_folder_template() {
#ifndef _WIN32
    std::error_code error;
    if (fs::is_directory("/dev/shm", error) && ::access("/dev/shm", W_OK | X_OK) == 0)
        return "/dev/shm/vorlax-tokens-XXXXXX";
#endif
    return (fs::temp_directory_path() / "vorlax-tokens-XXXXXX").string();
}

// A SoftHSM2 token of its own for each test, never the system's: a token
// folder, the configuration file SOFTHSM2_CONF names, one initialized token.
class Pkcs11Token : public ::testing::Test {
protected:
    void SetUp() override {
        if (MODULE.empty()) GTEST_SKIP() << "no SoftHSM2 for Windows given (VORLAX_WINDOWS_SOFTHSM2)";
        if (!on_path("softhsm2-util"))
            GTEST_SKIP() << "softhsm2-util is missing: install softhsm2 to run the token tests";
        // One configuration for the module vorlax loads, one with the same
        // folder for the build machine's tools.
        const std::string settings = "\nobjectstore.backend = file\nlog.level = ERROR\n";
        write_text(dir / "softhsm2.conf", "directories.tokendir = " + tokens.path() + settings);
        write_text(dir / "host-softhsm2.conf",
                   "directories.tokendir = " + host_path(tokens.path()) + settings);
        set_environment("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str());
        set_environment("VORLAX_PKCS11_PIN", nullptr);
        auto r = host_tool("softhsm2-util", {"--init-token", "--free", "--label", "fw-signing", "--pin",
                                             "1234", "--so-pin", "5678"});
        ASSERT_EQ(r.status, 0) << r.err;
        test::write_bytes(dir / "abc.bin", {'a', 'b', 'c'});
    }

    // One of SoftHSM2's own tools on the build machine, with its configuration
    // (on POSIX the one this process has set already: no env between).
    test::RunResult host_tool(const std::string& program, const std::vector<std::string>& args) {
#ifdef _WIN32
        std::vector<std::string> argv = {"SOFTHSM2_CONF=" + host_path(dir / "host-softhsm2.conf"), program};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program("env", argv, dir.path());
#else
        return run_program(program, args, dir.path());
#endif
    }

    static std::string uri(const std::string& object, const std::string& query = "pin-value=1234") {
        return "pkcs11:token=fw-signing;object=" + object + "?module-path=" + MODULE +
               (query.empty() ? "" : "&" + query);
    }

    // pkcs11-tool, the independent client, logged in to the token.
    test::RunResult tool(std::vector<std::string> args) {
        args.insert(args.begin(), {"--module", HOST_MODULE, "--login", "--pin", "1234"});
        return host_tool("pkcs11-tool", args);
    }

    // pkcs11-tool without logging in: what anyone who can write the token does.
    test::RunResult anonymous_tool(std::vector<std::string> args) {
        args.insert(args.begin(), {"--module", HOST_MODULE});
        return host_tool("pkcs11-tool", args);
    }

    // The token's key objects, one "private|public LABEL ID" each, sorted.
    std::vector<std::string> key_objects() {
        const std::string listed = tool({"--list-objects"}).out;
        std::vector<std::string> objects;
        std::istringstream lines(listed);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("Private Key Object")) objects.emplace_back("private");
            if (line.starts_with("Public Key Object")) objects.emplace_back("public");
            std::smatch m;
            if (!objects.empty() && std::regex_match(line, m, std::regex(" +(label|ID): +(.*)")))
                objects.back() += " " + m[2].str();
        }
        std::sort(objects.begin(), objects.end());
        return objects;
    }

    void tool_keypair(const std::string& type, const std::string& label, const std::string& id) {
        auto r = tool({"--keypairgen", "--key-type", type, "--label", label, "--id", id});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // The raw X||Y of the public key object `label` (of `id` when given), as pkcs11-tool reads it.
    Bytes tool_public_key(const std::string& label, const std::string& id = "") {
        std::vector<std::string> args = {"--read-object", "--type", "pubkey",  "--label",
                                         label,           "-o",     "spki.der"};
        if (!id.empty()) args.insert(args.end(), {"--id", id});
        auto r = tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        const Bytes der = read_bytes(dir / "spki.der");
        return der.size() < 64 ? Bytes() : Bytes(der.end() - 64, der.end());
    }

    test::RunResult public_key(const std::string& key) {
        return run_vorlax({"keys", "generate-public-key", "vk", "--private_key", key}, dir.path());
    }

    // Signs a package with `key`; its record must verify with openssl against vk.bin.
    void expect_package_verifies(const std::string& key) {
        auto r = run_vorlax({"pack", "otawithsigning", "pkg", "--private_key", key, "--app1_start_address",
                             "0x1000", "--app1_version", "0x100", "--app1_bin", "abc.bin"},
                            dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        auto record = run_program("unzip", {"-p", dir / "pkg.zip", "dfu_setting.dat"});
        auto verified = openssl_verify({record.out.begin(), record.out.end()}, dir / "vk.bin", dir);
        EXPECT_EQ(verified.out, "Verified OK\n") << verified.err;
    }

    TempDir dir;
    WorkFolder tokens{token_folder_template()};
};

TEST_F(Pkcs11Token, GeneratedKeyNeverLeavesTheTokenAndSigns) {
    auto r = run_vorlax({"keys", "generate-private-key", uri("release")}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, GENERATED);

    const std::string listed = tool({"--list-objects"}).out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(listed, m, std::regex("Private Key Object; EC\n(( .*\n)*)"))) << listed;
    const std::string priv = m[1];
    EXPECT_NE(priv.find("label:      release\n"), std::string::npos) << priv;
    EXPECT_NE(priv.find("Usage:      sign\n"), std::string::npos) << priv;
    EXPECT_NE(priv.find("Access:     sensitive, always sensitive, never extractable"), std::string::npos)
        << priv;
    // One fresh id shared by the pair.
    const std::regex id("ID:         ([0-9a-f]{32})\n");
    ASSERT_EQ(std::distance(std::sregex_iterator(listed.begin(), listed.end(), id), std::sregex_iterator()),
              2);
    ASSERT_TRUE(std::regex_search(priv, m, id));
    EXPECT_NE(listed.find("Public Key Object; EC"), std::string::npos);

    r = public_key(uri("release"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("Generated public key and stored it in: vk.bin\n")) << r.out;
    EXPECT_EQ(read_bytes(dir / "vk.bin"), tool_public_key("release"));
    expect_package_verifies(uri("release"));
}

TEST_F(Pkcs11Token, KeyMadeByPkcs11ToolSigns) {
    tool_keypair("EC:prime256v1", "tool-key", "01");
    auto r = public_key(uri("tool-key"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes(dir / "vk.bin"), tool_public_key("tool-key"));
    expect_package_verifies(uri("tool-key"));
}

TEST_F(Pkcs11Token, DefaultKeyOnTheTokenIsWarnedOf) {
    const std::string pem = std::string(VORLAX_SOURCE_DIR) + "/keys/default_key.pem";
    ASSERT_EQ(
        run_program("openssl", {"ec", "-in", pem, "-pubout", "-outform", "DER", "-out", dir / "pub.der"})
            .status,
        0);
    ASSERT_EQ(tool({"--write-object", pem, "--type", "privkey", "--label", "default", "--id", "02"}).status,
              0);
    ASSERT_EQ(
        tool({"--write-object", dir / "pub.der", "--type", "pubkey", "--label", "default", "--id", "02"})
            .status,
        0);
    std::ostringstream warning;
    display_sec_warning(warning);
    auto r = public_key(uri("default"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(warning.str() + "========================public key====")) << r.out;
    const Bytes der = read_bytes(dir / "pub.der");
    EXPECT_EQ(read_bytes(dir / "vk.bin"), Bytes(der.end() - 64, der.end()));
    expect_package_verifies(uri("default"));
}

TEST_F(Pkcs11Token, PinSources) {
    ASSERT_EQ(run_vorlax({"keys", "generate-private-key", uri("release")}, dir.path()).status, 0);
    for (const auto& [name, text] : {std::pair{"pin-crlf", "1234\r\n"}, std::pair{"pin-lf", "1234\n"},
                                     std::pair{"pin-two-ends", "1234\n\n"}}) {
        write_text(dir / name, text);
#ifdef _WIN32
        // The build machine's chmod: Wine gives a file an access list from its mode.
        ASSERT_EQ(run_program("chmod", {"600", dir / name}).status, 0);
#else
        fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write);
#endif
    }
    const std::string no_pin =
        "No PIN for token fw-signing: give pin-value or pin-source in the URI, set VORLAX_PKCS11_PIN, or run "
        "on "
        "a terminal\n";
    const std::string wrong = "Wrong PIN for token fw-signing\n";
    struct Case {
        std::string query;
        const char* env;
        std::string err;  // empty: succeeds
    };
    const std::vector<Case> cases = {
        {"pin-value=1234", nullptr, ""},
        {"pin-source=file:" + (dir / "pin-crlf"), nullptr, ""},
#ifndef _WIN32  // a file: URI with an authority names a POSIX path
        {"pin-source=file://" + (dir / "pin-crlf"), nullptr, ""},
#endif
        {"pin-source=" + (dir / "pin-lf"), nullptr, ""},
        {"", "1234", ""},
        {"pin-value=1234", "9999", ""},  // the URI comes first
        {"", nullptr, no_pin},           // no controlling terminal here
        {"pin-value=9999", nullptr, wrong},
        {"pin-source=" + (dir / "pin-two-ends"), nullptr, wrong},  // only one line end is dropped
        {"pin-source=" + (dir / "absent"), nullptr, dir / "absent" + ": No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query + (c.env ? std::string(" env ") + c.env : ""));
        set_environment("VORLAX_PKCS11_PIN", c.env);
#ifdef _WIN32
        auto r = run_vorlax({"keys", "generate-public-key", "vk", "--private_key", uri("release", c.query)},
                            dir.path());
#else
        // In a session of its own, whatever terminal the tests run on.
        auto r = run_program("setsid",
                             {"-w", VORLAX_BINARY, "keys", "generate-public-key", "vk", "--private_key",
                              uri("release", c.query)},
                             dir.path());
#endif
        set_environment("VORLAX_PKCS11_PIN", nullptr);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
        EXPECT_EQ(r.out.find("1234"), std::string::npos);
    }
}

TEST_F(Pkcs11Token, KeysThatCannotSignAreRefusedWithOneLine) {
    tool_keypair("EC:prime256v1", "a", "0a");
    tool_keypair("EC:prime256v1", "b", "0b");
    tool_keypair("EC:secp384r1", "p384", "03");
    tool_keypair("rsa:1024", "rsa", "04");  // any RSA key; a shorter one is quicker to make
    // A private object alone: SoftHSM2 gives it no CKA_EC_POINT.
    const std::string lone = std::string(VORLAX_SOURCE_DIR) + "/tests/fixtures/test_only_key.pem";
    ASSERT_EQ(tool({"--write-object", lone, "--type", "privkey", "--label", "lone", "--id", "05"}).status, 0);
    const std::string all = "pkcs11:token=fw-signing?module-path=" + MODULE + "&pin-value=1234";
    struct Case {
        std::string key;
        std::string err;
    };
    const std::vector<Case> cases = {
        {uri("missing"), "Key missing not found on token fw-signing\n"},
        {uri("p384"), "Key p384 (id 03) on token fw-signing is not on curve P-256\n"},
        {uri("rsa"), "Key rsa (id 04) on token fw-signing is not an EC key\n"},
        {uri("lone"), "Key lone (id 05) on token fw-signing has no public key object and no CKA_EC_POINT\n"},
        {"pkcs11:token=absent;object=a?module-path=" + MODULE, "Token not present: absent\n"},
#ifdef _WIN32
        {"pkcs11:token=%zz", "Not a valid PKCS#11 URI (a % that starts no percent-encoding)\n"},
        {"pkcs11:object=a?module-name=nosuch",
         "The PKCS#11 URI must give its module's path on Windows: ?module-path=C:\\...\\module.dll\n"},
#else
        {"pkcs11:token=%zz", "Not a valid PKCS#11 URI (URI encoding invalid or corrupted)\n"},
        {"pkcs11:object=a?module-name=nosuch", "No PKCS#11 module named nosuch is registered\n"},
#endif
        {"./pkcs11:object=a", "File not found: ./pkcs11:object=a\n"},  // a file name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto r = public_key(c.key);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fs::exists(dir / "vk.bin"));
    }

    auto r = public_key(all);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("The PKCS#11 URI matches several keys on token fw-signing: ")) << r.err;
    for (const char* name : {"a (id 0a)", "b (id 0b)", "p384 (id 03)", "rsa (id 04)", "lone (id 05)"})
        EXPECT_NE(r.err.find(name), std::string::npos) << r.err;

#ifdef _WIN32
    const std::string absent = "C:\\nonexistent\\none.dll";
#else
    const std::string absent = "/nonexistent/libnone.so";
#endif
    r = public_key("pkcs11:object=a?module-path=" + absent);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Cannot load PKCS#11 module " + absent + ": ")) << r.err;
}

TEST_F(Pkcs11Token, OverwriteQuestionAnswers) {
    const std::string prompt =
        "Key release found on token fw-signing. Do you want to overwrite the key?  [y/N]\n";
    const std::string aborted = "Key generation aborted.\n";
    const std::regex id("ID:         ([0-9a-f]+)\n");
    ASSERT_EQ(run_vorlax({"keys", "generate-private-key", uri("release")}, dir.path()).status, 0);
    struct Case {
        const char* input;
        int status;
        std::string out;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"\n", 0, prompt + aborted, false},
        {"n\n", 0, prompt + aborted, false},
        {"", 1, prompt, false},  // end of input: fails, changes nothing
        {"maybe\nY\n", 0, prompt + "Please respond with y/n\n" + prompt + GENERATED, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string before = tool({"--list-objects"}).out;
        auto r = run_vorlax({"keys", "generate-private-key", uri("release")}, dir.path(), c.input);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        const std::string after = tool({"--list-objects"}).out;
        std::smatch was;
        std::smatch now;
        ASSERT_TRUE(std::regex_search(before, was, id));
        ASSERT_TRUE(std::regex_search(after, now, id));
        EXPECT_EQ(was[1] != now[1], c.replaced);
        // Still exactly one pair: the old one is gone when replaced.
        const std::regex label("label:      release\n");
        EXPECT_EQ(
            std::distance(std::sregex_iterator(after.begin(), after.end(), label), std::sregex_iterator()),
            2);
    }
}

#ifndef _WIN32  // p11-kit's registered modules
TEST_F(Pkcs11Token, RegisteredModulesAreSearchedByName) {
    ASSERT_EQ(run_vorlax({"keys", "generate-private-key", uri("release")}, dir.path()).status, 0);
    ASSERT_EQ(public_key(uri("release")).status, 0);
    const Bytes expected = read_bytes(dir / "vk.bin");
    for (const char* query : {"?module-name=softhsm2&pin-value=1234", "?pin-value=1234"}) {
        SCOPED_TRACE(query);
        fs::remove(dir / "vk.bin");
        auto r = public_key(std::string("pkcs11:token=fw-signing;object=release") + query);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_bytes(dir / "vk.bin"), expected);
    }
}
#endif

#ifndef _WIN32
// p11-kit (and libffi behind it) is loaded by a run that uses a token key,
// and by no other, as the loader itself reports the files it maps (Windows
// has no p11-kit: a module is loaded by its path alone).
TEST_F(Pkcs11Token, P11KitIsLoadedOnlyByARunWithATokenKey) {
    ASSERT_EQ(run_vorlax({"keys", "generate-private-key", uri("release")}, dir.path()).status, 0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool loads;
    };
    const Case cases[] = {
        {"version", {"version"}, false},
        {"help page", {"pack", "--help"}, false},
        {"package",
         {"pack", "ota", "pkg", "--app1_start_address", "0x1000", "--app1_version", "0x1", "--app1_bin",
          "abc.bin"},
         false},
        {"token key", {"keys", "generate-public-key", "vk", "--private_key", uri("release")}, true},
    };
    set_environment("LD_DEBUG", "files");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::RunResult r = run_vorlax(c.args, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("file=libcrypto.so.3 "), std::string::npos) << "the loader reported no file";
        EXPECT_EQ(r.err.find("file=libp11-kit.so.0 "), std::string::npos) << "needed at start-up";
        const bool p11_kit = r.err.find("libp11-kit.so.0 [0];  dynamically loaded by") != std::string::npos;
        EXPECT_EQ(p11_kit, c.loads);
        EXPECT_EQ(r.err.find("file=libffi.so") != std::string::npos, c.loads);
    }
    set_environment("LD_DEBUG", nullptr);
}
#endif

TEST_F(Pkcs11Token, BuiltPackageSignedOnTheTokenPassesInspect) {
    ASSERT_EQ(run_vorlax({"keys", "generate-private-key", uri("release")}, dir.path()).status, 0);
    ASSERT_EQ(public_key(uri("release")).status, 0);
    ASSERT_EQ(run_vorlax({"pack", "ota", "pkg", "--app1_start_address", "0x1000", "--app1_version", "0x100",
                          "--app1_bin", "abc.bin"},
                         dir.path())
                  .status,
              0);
    auto r = run_vorlax({"pack", "sign", "pkg.zip", "--private_key", uri("release")}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    auto record = run_program("unzip", {"-p", dir / "pkg.zip", "dfu_setting.dat"});
    EXPECT_EQ(openssl_verify({record.out.begin(), record.out.end()}, dir / "vk.bin", dir).out,
              "Verified OK\n");
    // The public key object is read without a login: no PIN in this URI.
    r = run_vorlax({"inspect", "pkg.zip", "--public_key", uri("release", "")}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("0 checks failed\n")) << r.out;
    // A URI that carries its PIN is shown without it, in the text and the JSON
    // reports alike, even where the signature fails.
    ASSERT_EQ(run_vorlax({"keys", "generate-private-key", uri("other")}, dir.path()).status, 0);
    for (const char* format : {"--json", "--public_key"}) {
        std::vector<std::string> args = {"inspect", "pkg.zip", "--public_key", uri("other")};
        if (std::string(format) == "--json") args.emplace_back("--json");
        r = run_vorlax(args, dir.path());
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("1234"), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.out.find("pin-value=***"), std::string::npos) << r.out;
    }
}

// Anyone who can write the token replaces its public key object without the
// PIN. A key pair is trusted only once its private key has signed a fresh
// message that its public key verifies; a public key object left unproven
// for want of a PIN is said to be so, and fails a required signature.
class Pkcs11TokenPlanted : public Pkcs11Token {
protected:
    void SetUp() override {
        Pkcs11Token::SetUp();
        if (IsSkipped()) return;
        tool_keypair("EC:prime256v1", "k", "01");
        ASSERT_EQ(run_vorlax({"keys", "generate-private-key", "attacker.pem"}, dir.path()).status, 0);
        ASSERT_EQ(run_program("openssl", {"ec", "-in", dir / "attacker.pem", "-pubout", "-outform", "DER",
                                          "-out", dir / "attacker.der"})
                      .status,
                  0);
        const Bytes der = read_bytes(dir / "attacker.der");
        attacker_key = Bytes(der.end() - 64, der.end());
        ASSERT_EQ(pack("good", uri("k")).status, 0);
        ASSERT_EQ(pack("evil", dir / "attacker.pem").status, 0);
        ASSERT_EQ(run_vorlax({"pack", "ota", "unsigned", "--app1_start_address", "0x1000", "--app1_version",
                              "0x100", "--app1_bin", "abc.bin"},
                             dir.path())
                      .status,
                  0);
    }

    test::RunResult pack(const std::string& name, const std::string& key) {
        return run_vorlax({"pack", "otawithsigning", name, "--private_key", key, "--app1_start_address",
                           "0x1000", "--app1_version", "0x100", "--app1_bin", "abc.bin"},
                          dir.path());
    }

    // The attacker's public key put in place of k's, without logging in.
    void plant() {
        auto r = anonymous_tool({"--delete-object", "--type", "pubkey", "--label", "k", "--id", "01"});
        ASSERT_EQ(r.status, 0) << r.err;
        r = anonymous_tool(
            {"--write-object", dir / "attacker.der", "--type", "pubkey", "--label", "k", "--id", "01"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(tool_public_key("k"), attacker_key);
    }

    Bytes attacker_key;
    const std::string no_pin = uri("k", "");
    const std::string refused =
        "Public key object k (id 01) on token fw-signing does not belong to private key k (id 01): a "
        "signature the private key made does not verify with it";
    const std::string unproven =
        "the public key object k (id 01) on token fw-signing is unproven: a public key object can be "
        "replaced without the token's PIN (give the PIN to prove it with its private key; a release gate "
        "should pin the public key file)";
};

TEST_F(Pkcs11TokenPlanted, GenuinePairIsProvenWithThePin) {
    // The pair proven: no warning, and a required signature passes.
    auto r = run_vorlax({"inspect", "good.zip", "--public_key", uri("k"), "--require_signature", "--strict"},
                        dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("  ok       signature"), std::string::npos) << r.out;
    ASSERT_EQ(public_key(uri("k")).status, 0);
    EXPECT_EQ(read_bytes(dir / "vk.bin"), tool_public_key("k"));
}

TEST_F(Pkcs11TokenPlanted, PlantedPublicKeyIsNeverExported) {
    plant();
    for (const std::string command : {"generate-public-key", "pack sign"}) {
        SCOPED_TRACE(command);
        auto r = command == "pack sign"
                     ? run_vorlax({"pack", "sign", "unsigned.zip", "--private_key", uri("k")}, dir.path())
                     : public_key(uri("k"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, refused + "\n");
        EXPECT_FALSE(fs::exists(dir / "vk.bin"));
    }
}

TEST_F(Pkcs11TokenPlanted, InspectNeverTrustsAPlantedPublicKey) {
    plant();
    const std::string warning = "warning: evil.zip: " + unproven + "\n";
    struct Case {
        std::string name;
        std::string key;
        std::vector<std::string> flags;
        const char* pin_variable;
        int status;
        std::string signature;  // the signature line's start; empty: refused before any check
        std::string err;        // the start of standard error
    };
    const std::vector<Case> cases = {
        {"no PIN", no_pin, {}, nullptr, 0, "  warning  signature", warning},
        {"no PIN, JSON", no_pin, {"--json"}, nullptr, 0, "", warning},
        {"no PIN, required",
         no_pin,
         {"--require_signature"},
         nullptr,
         1,
         "  FAILED   signature",
         warning + "evil.zip: 1 check failed: signature"},
        {"no PIN, strict", no_pin, {"--strict"}, nullptr, 2, "  warning  signature", warning},
        {"PIN in the URI", uri("k"), {"--require_signature"}, nullptr, 1, "", refused + "\n"},
        {"PIN in the environment", no_pin, {"--require_signature"}, "1234", 1, "", refused + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"inspect", "evil.zip", "--public_key", c.key};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        set_environment("VORLAX_PKCS11_PIN", c.pin_variable);
        auto r = run_vorlax(args, dir.path());
        set_environment("VORLAX_PKCS11_PIN", nullptr);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        // One warning line at most.
        EXPECT_EQ(r.err.find("warning: ", 1), std::string::npos) << r.err;
        if (!c.signature.empty()) {
            const std::size_t line = r.out.find(c.signature);
            ASSERT_NE(line, std::string::npos) << r.out;
            EXPECT_NE(r.out.find(", but " + unproven, line), std::string::npos) << r.out;
        }
        if (c.flags == std::vector<std::string>{"--json"}) {
            const auto report = nlohmann::json::parse(r.out);
            bool seen = false;
            for (const auto& check : report["checks"])
                if (check["check"] == "signature") {
                    seen = true;
                    EXPECT_EQ(check["result"], "warning");
                    EXPECT_NE(check["detail"].get<std::string>().find(unproven), std::string::npos);
                }
            EXPECT_TRUE(seen) << r.out;
        }
    }
}

TEST_F(Pkcs11TokenPlanted, SerialPackageSendsNothingTheKeyCannotVouchFor) {
    plant();
    struct Case {
        std::string name;
        std::string key;
        bool require_signature;
        std::string failure;  // empty: sent
        std::string err;
    };
    const std::string warned = "warning: " + dir / "evil.zip" +
                               ": signature: verifies with the public key of " + no_pin + ", but " +
                               unproven + "\n";
    const std::vector<Case> cases = {
        {"no PIN, required", no_pin, true,
         dir / "evil.zip" +
             ": the package's signature is not verified, not sent (--require_signature): verifies with the "
             "public key of " +
             no_pin + ", but " + unproven,
         warned},
        {"no PIN", no_pin, false, "", warned},
        {"PIN in the URI", uri("k"), true, refused, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator::EmulatedDevice device{{}, "", nullptr, nullptr};
        emulator::MemoryLine line{
            [&device](const emulator::MemoryLine::Frame& f) { return device.handle(f); }};
        std::ostringstream out;
        std::ostringstream err;
        Warnings warnings(err);
        SerialPackageTexts texts;
        texts.package = dir / "evil.zip";
        texts.serial_port = "memory";
        texts.public_key = c.key;
        texts.require_signature = c.require_signature;
        std::string failure;
        try {
            run_serial_package_update(
                texts, line, [&line] { return ProgressBar::Clock::time_point(line.now()); }, out, 80,
                warnings);
        } catch (const Error& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(err.str(), c.err);
        EXPECT_EQ(device.image().empty(), !c.failure.empty());
    }
}

TEST_F(Pkcs11TokenPlanted, AttachedSignatureNeedsAProvenKeyOrAWarning) {
    plant();
    ASSERT_EQ(
        run_vorlax({"pack", "digest", "unsigned.zip", "--message_output", "message.bin"}, dir.path()).status,
        0);
    ASSERT_EQ(run_program("openssl", {"dgst", "-sha256", "-sign", dir / "attacker.pem", "-out",
                                      dir / "sig.der", dir / "message.bin"})
                  .status,
              0);
    const Bytes before = read_bytes(dir / "unsigned.zip");
    const std::string package = dir / "unsigned.zip";
    const std::string signature = dir / "sig.der";
    // Refused with the PIN; under --strict the warning ends the run; nothing is written either way.
    EXPECT_THROW(
        {
            try {
                std::ostringstream out;
                attach_signature(package, signature, uri("k"), std::nullopt, out);
            } catch (const Error& e) {
                EXPECT_EQ(std::string(e.what()), refused);
                throw;
            }
        },
        Error);
    std::ostringstream err;
    Warnings strict(err, true);
    std::ostringstream out;
    EXPECT_THROW(attach_signature(package, signature, no_pin, std::nullopt, out, strict), UsageError);
    EXPECT_EQ(err.str(), "warning: " + no_pin + ": " + unproven + "\n");
    EXPECT_EQ(read_bytes(package), before);
    // Without --strict it is written, the warning told.
    err.str("");
    Warnings told(err);
    attach_signature(package, signature, no_pin, std::nullopt, out, told);
    EXPECT_EQ(err.str(), "warning: " + no_pin + ": " + unproven + "\n");
    EXPECT_NE(read_bytes(package), before);
}

// Replacing a key touches only the objects its URI names, and the new pair
// takes the URI's id.
TEST_F(Pkcs11Token, ReplacingAKeyDestroysOnlyThePairTheUriNames) {
    tool_keypair("EC:prime256v1", "k", "01");
    tool_keypair("EC:prime256v1", "k", "02");
    tool_keypair("EC:prime256v1", "j", "04");
    const Bytes k1 = tool_public_key("k", "01");
    const Bytes k2 = tool_public_key("k", "02");
    const std::vector<std::string> all = {"private j 04", "private k 01", "private k 02",
                                          "public j 04",  "public k 01",  "public k 02"};
    ASSERT_EQ(key_objects(), all);
    const std::string prompt = "Key k found on token fw-signing. Do you want to overwrite the key?  [y/N]\n";
    const std::string generated = "Generated private key on token fw-signing and stored it as: k\n";
    struct Case {
        std::string object;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        // Two pairs answer to the label alone: neither is replaced.
        {"k", 1, "",
         "The PKCS#11 URI names several keys on token fw-signing: k (id 01), k (id 02); give the id of the "
         "one "
         "to replace (id=%..)\n"},
        // The id of another key.
        {"k;id=%04", 1, "",
         "The id 04 belongs to key j (id 04) on token fw-signing: give the new key another id\n"},
        {"k;id=%02", 0, prompt + generated, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        auto r = run_vorlax({"keys", "generate-private-key", uri(c.object)}, dir.path(), "y\n");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(key_objects(), all);
        EXPECT_EQ(tool_public_key("k", "01"), k1);
    }
    EXPECT_NE(tool_public_key("k", "02"), k2);
    // A new label and id: no question, and the pair takes the id.
    auto r = run_vorlax({"keys", "generate-private-key", uri("n;id=%0a%0b")}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    auto with_new = all;
    with_new.insert(with_new.end(), {"private n 0a0b", "public n 0a0b"});
    std::sort(with_new.begin(), with_new.end());
    EXPECT_EQ(key_objects(), with_new);
}

#ifndef _WIN32  // pseudo-terminals
// The PIN typed on a real pseudo-terminal: the prompt shows with echo off,
// and echo is back however the program ends, a terminating signal included.
class Pkcs11TokenPrompt : public Pkcs11Token {
protected:
    void TearDown() override {
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }

    void start(const std::string& key) {
        ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            ::setsid();
            ::ioctl(slave_, TIOCSCTTY, 0);
            for (int fd = 0; fd < 3; ++fd)
                ::dup2(slave_, fd);
            if (::chdir(dir.path().c_str()) == 0)
                ::execl(VORLAX_BINARY, "vorlax", "keys", "generate-public-key", "vk", "--private_key",
                        key.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    // What the program wrote, until `until` shows or it closes the terminal.
    std::string read_until(const std::string& until) {
        std::string seen;
        while (until.empty() || seen.find(until) == std::string::npos) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;  // a guard against a hang, not a timing window
            char buffer[256];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        return seen;
    }

    bool echo_on() const {
        termios t{};
        return ::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
    }

    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
};

TEST_F(Pkcs11TokenPrompt, PinTypedWithoutEchoAndEchoRestoredOnEveryExit) {
    ASSERT_EQ(run_vorlax({"keys", "generate-private-key", uri("release")}, dir.path()).status, 0);
    const std::string prompt = "PIN for token fw-signing: ";
    for (const bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "terminated at the prompt" : "PIN typed");
        TearDown();
        start(uri("release", ""));
        ASSERT_NE(read_until(prompt).find(prompt), std::string::npos);
        EXPECT_FALSE(echo_on());
        int status = 0;
        if (interrupted) {
            ::kill(pid_, SIGTERM);
            ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        } else {
            ASSERT_EQ(::write(master_, "1234\n", 5), 5);
            const std::string rest = read_until("stored it in: vk.bin");
            ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << rest;
            EXPECT_EQ(rest.find("1234"), std::string::npos) << rest;
            EXPECT_EQ(read_bytes(dir / "vk.bin"), tool_public_key("release"));
        }
        EXPECT_TRUE(echo_on());
    }
}

#endif

// `pack sign` with a key file: no token needed.
class Pkcs11TokenPackSign : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_bytes(dir / "abc.bin", {'a', 'b', 'c'});
        ASSERT_EQ(pack("ota", {}).status, 0);
        ASSERT_EQ(run_vorlax({"keys", "generate-public-key", "vk", "--private_key", key}, dir.path()).status,
                  0);
    }

    test::RunResult pack(const std::string& how, std::vector<std::string> extra) {
        std::vector<std::string> args = {
            "pack",  how,          "pkg",    "--app1_start_address", "0x1000", "--app1_version",
            "0x100", "--app1_bin", "abc.bin"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_vorlax(args, dir.path());
    }

    Bytes entry(const std::string& archive, const std::string& name) {
        auto r = run_program("unzip", {"-p", dir / archive, name});
        return {r.out.begin(), r.out.end()};
    }

    // zipinfo's account of an entry's central directory record (sizes, CRC,
    // dates, attributes, extra fields), less where it lies in the archive.
    std::string entry_listing(const std::string& archive, const std::string& name) {
        const std::string listing = run_program("zipinfo", {"-v", dir / archive, name}).out;
        const std::string entry =
            listing.substr(std::min(listing.find("Central directory entry"), listing.size()));
        return std::regex_replace(entry, std::regex("  offset of local header.*\n.*bytes\n"), "");
    }

    std::vector<std::string> folder_names() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir;
    const std::string key = std::string(VORLAX_SOURCE_DIR) + "/tests/fixtures/test_only_key.pem";
};

TEST_F(Pkcs11TokenPackSign, SignsInPlaceOrToOutputCarryingTheOtherEntriesOver) {
    // The same image stored again by zip, which gives it extra fields (times, owner).
    ASSERT_EQ(run_program("zip", {"-q", "pkg.zip", "abc.bin"}, dir.path()).status, 0);
    ASSERT_EQ(run_program("cp", {dir / "pkg.zip", dir / "unsigned.zip"}).status, 0);
    const std::string image_listing = entry_listing("pkg.zip", "abc.bin");
    const std::string config_listing = entry_listing("pkg.zip", "config.txt");
    ASSERT_NE(image_listing.find("The local extra field has UTC/GMT modification/access times"),
              std::string::npos)
        << image_listing;
    ASSERT_EQ(pack("otawithsigning", {"--private_key", key}).status, 0);
    const Bytes built_signed = entry("pkg.zip", "dfu_setting.dat");
    ASSERT_EQ(run_program("cp", {dir / "unsigned.zip", dir / "pkg.zip"}).status, 0);
    for (const char* output : {"", "signed.zip"}) {
        SCOPED_TRACE(output);
        const std::string result = *output ? output : "pkg.zip";
        std::vector<std::string> args = {"pack", "sign", "pkg.zip", "--private_key", key};
        if (*output) args.insert(args.end(), {"--output", output});
        const Bytes input = read_bytes(dir / "pkg.zip");
        auto r = run_vorlax(args, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes record = entry(result, "dfu_setting.dat");
        EXPECT_EQ(r.out, "========================dfu_setting.dat=============================\n" +
                             hex_dump(record) +
                             "========================dfu_setting.dat=============================\n");
        EXPECT_EQ(openssl_verify(record, dir / "vk.bin", dir).out, "Verified OK\n");
        // What otawithsigning stores, apart from the signature's nonce.
        EXPECT_EQ(Bytes(record.begin() + 4, record.begin() + 52),
                  Bytes(built_signed.begin() + 4, built_signed.begin() + 52));
        EXPECT_EQ(entry_listing(result, "abc.bin"), image_listing);
        EXPECT_EQ(entry_listing(result, "config.txt"), config_listing);
        r = run_vorlax({"inspect", result, "--public_key", "vk.bin"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.out;
        if (*output) {
            EXPECT_EQ(read_bytes(dir / "pkg.zip"), input);
        }
    }
    // A signed package is signed again.
    EXPECT_EQ(run_vorlax({"pack", "sign", "pkg.zip", "--private_key", key}, dir.path()).status, 0);
}

TEST_F(Pkcs11TokenPackSign, FailingPackageIsRefusedAndNothingIsWritten) {
    // The image entry no longer matches the record's size and CRC.
    test::write_bytes(dir / "abc.bin", {'a', 'b', 'd', 'e'});
    ASSERT_EQ(run_program("zip", {"-q", "pkg.zip", "abc.bin"}, dir.path()).status, 0);
    const Bytes before = read_bytes(dir / "pkg.zip");
    const auto names = folder_names();
    for (const char* output : {"", "signed.zip"}) {
        SCOPED_TRACE(output);
        std::vector<std::string> args = {"pack", "sign", "pkg.zip", "--private_key", key};
        if (*output) args.insert(args.end(), {"--output", output});
        auto r = run_vorlax(args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with("pkg.zip: the package fails its checks, not signed: ")) << r.err;
        EXPECT_EQ(read_bytes(dir / "pkg.zip"), before);
        EXPECT_EQ(folder_names(), names);
    }
}

TEST(Pkcs11TokenUri, PinSourcePaths) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"file:/run/pin", "/run/pin"},
        {"file:///run/pin", "/run/pin"},
        {"file://localhost/run/my%20pin", "/run/my pin"},
        {"/run/my%20pin", "/run/my%20pin"},  // a plain path is taken as it is
        {"pin.txt", "pin.txt"},
    };
    for (const auto& [source, path] : cases)
        EXPECT_EQ(pin_source_path(source), path) << source;
    EXPECT_THROW(pin_source_path("file://elsewhere/run/pin"), Error);
    EXPECT_TRUE(names_token_key("pkcs11:object=a"));
    EXPECT_FALSE(names_token_key("./pkcs11:object=a"));
}

TEST_F(Pkcs11Token, UninitializedSlotNeverMatches) {
    ASSERT_EQ(run_vorlax({"keys", "generate-private-key", uri("release")}, dir.path()).status, 0);
    // No token= : SoftHSM2's free slot, whose token is not initialized, is there too.
    auto r = public_key("pkcs11:object=release?module-path=" + MODULE + "&pin-value=1234");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes(dir / "vk.bin"), tool_public_key("release"));
}

#ifndef _WIN32  // file modes and owners
// A module that others could have written or put in place is never loaded:
// its code would run in the tool, with the PIN.
TEST_F(Pkcs11Token, UntrustedModuleFilesAreRefusedBeforeTheyLoad) {
    const std::string real = fs::canonical(dir.path());
    const auto folder = [&](const std::string& name, fs::perms mode) {
        fs::create_directory(dir / name);
        fs::permissions(dir / name, mode);
        return dir / name;
    };
    const std::string open = folder("open", fs::perms::all);
    const std::string sticky = folder("sticky", fs::perms::all | fs::perms::sticky_bit);
    const std::string own =
        folder("own", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const auto copy = [&](const std::string& to, fs::perms mode) {
        fs::copy_file(fs::canonical(MODULE), to);
        fs::permissions(to, mode);
        return to;
    };
    const fs::perms usual = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    struct Case {
        std::string module;
        std::string why;
    };
    std::vector<Case> cases = {
        {copy(open + "/libsofthsm2.so", usual), "its folder " + real + "/open is writable by others"},
        {copy(sticky + "/libsofthsm2.so", usual), "its folder " + real + "/sticky is writable by others"},
        {copy(own + "/group.so", usual | fs::perms::group_write), "it is writable by its group"},
        {copy(own + "/others.so", usual | fs::perms::others_write), "it is writable by others"},
        // Not a module at all: loading it would fail otherwise, so the check came first.
        {open + "/not-a-module.so", "its folder " + real + "/open is writable by others"},
    };
    write_text(open + "/not-a-module.so", "not a module\n");
    ASSERT_EQ(run_vorlax({"pack", "ota", "pkg", "--app1_start_address", "0x1000", "--app1_version", "0x100",
                          "--app1_bin", "abc.bin"},
                         dir.path())
                  .status,
              0);
    if (::geteuid() == 0) {
        const std::string theirs = copy(own + "/theirs.so", usual);
        ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
        cases.push_back({theirs, "it is owned by uid 4242, neither root nor you"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        const std::string key =
            "pkcs11:token=fw-signing;object=release?module-path=" + c.module + "&pin-value=1234";
        const std::string refused = "PKCS#11 module " + c.module + " refused: " + c.why + "\n";
        auto r = public_key(key);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, refused);
        r = run_vorlax({"inspect", "pkg.zip", "--public_key", key}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, refused);
    }
    // The same module in its own folder loads, through the link that names it.
    ASSERT_EQ(run_vorlax({"keys", "generate-private-key", uri("release")}, dir.path()).status, 0);
    fs::create_symlink(fs::canonical(MODULE), open + "/link.so");
    auto r =
        public_key("pkcs11:token=fw-signing;object=release?module-path=" + open + "/link.so&pin-value=1234");
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Pkcs11Token, PinFilesOthersCouldReadOrWriteAreRefused) {
    ASSERT_EQ(run_vorlax({"keys", "generate-private-key", uri("release")}, dir.path()).status, 0);
    const auto pin_file = [&](const std::string& name, fs::perms mode) {
        write_text(dir / name, "1234\n");
        fs::permissions(dir / name, mode);
        return dir / name;
    };
    const fs::perms usual = fs::perms::owner_read | fs::perms::owner_write;
    struct Case {
        std::string file;
        std::string err;  // empty: the PIN is used
    };
    std::vector<Case> cases = {
        {pin_file("group", usual | fs::perms::group_write), "it is writable by its group"},
        {pin_file("others", usual | fs::perms::others_write), "it is writable by others"},
        // Read as ssh reads a private key file: by its owner alone.
        {pin_file("group-reads", usual | fs::perms::group_read), "it is readable by its group"},
        {pin_file("others-read", usual | fs::perms::others_read), "it is readable by others"},
        {pin_file("owner-only", usual), ""},
    };
    // Its folder is not looked at.
    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms::all);
    cases.push_back({pin_file("open/pin", usual), ""});
    if (::geteuid() == 0) {
        const std::string theirs = pin_file("theirs", usual);
        ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
        cases.push_back({theirs, "it is owned by uid 4242, neither root nor you"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto r = public_key(uri("release", "pin-source=" + c.file));
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
        EXPECT_EQ(r.err, c.err.empty() ? "" : "PIN file " + c.file + " refused: " + c.err + "\n");
    }
}

#endif

#ifdef _WIN32
// On Windows a module loads by its absolute path alone, never from the current
// folder, and only when neither it nor a folder above it can be changed by
// anyone but the system, the administrators or the user.
TEST_F(Pkcs11Token, ModulesLoadByAbsolutePathOnlyAndWhenOthersCannotChangeThem) {
    fs::copy_file(MODULE, dir / "libsofthsm2.dll");
    fs::copy_file(MODULE, dir / "writable.dll");
    fs::create_directory(dir / "open");
    fs::copy_file(MODULE, dir / "open/libsofthsm2.dll");
    // The build machine's chmod: Wine gives a file an access list from its mode.
    ASSERT_EQ(run_program("chmod", {"666", dir / "writable.dll"}).status, 0);
    ASSERT_EQ(run_program("chmod", {"777", dir / "open"}).status, 0);
    struct Case {
        std::string module;
        std::string err_start;
        std::string err_end;
    };
    const std::vector<Case> cases = {
        {"libsofthsm2.dll", "Cannot load PKCS#11 module libsofthsm2.dll: give its absolute path (C:\\...)\n",
         ""},
        {"open\\..\\libsofthsm2.dll",
         "Cannot load PKCS#11 module open\\..\\libsofthsm2.dll: give its absolute path", ""},
        {dir / "writable.dll",
         "PKCS#11 module " + dir / "writable.dll" + " refused: it is writable by others\n", ""},
        {dir / "open/libsofthsm2.dll",
         "PKCS#11 module " + dir / "open/libsofthsm2.dll" + " refused: its folder ",
         "open is writable by others\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.module);
        auto r =
            public_key("pkcs11:token=fw-signing;object=release?module-path=" + c.module + "&pin-value=1234");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
        EXPECT_TRUE(r.err.ends_with(c.err_end)) << r.err;
        EXPECT_FALSE(fs::exists(dir / "vk.bin"));
    }
}

// A module's own DLLs come from beside it or from System32, never from the
// current folder, where anyone's download may lie: a probe module that imports
// a DLL of its own loads with that DLL beside it, and not with it in the
// current folder alone.
TEST(Pkcs11TokenModule, OwnDllsComeFromBesideTheModuleNeverFromTheCurrentFolder) {
    const TempDir dir;
    const std::string probes = VORLAX_PKCS11_PROBE_DIR;
    fs::copy_file(probes + "/probe-helper/pkcs11_probe_helper.dll", dir / "pkcs11_probe_helper.dll");
    const auto load = [&](const std::string& module) {
        return run_vorlax(
            {"keys", "generate-public-key", "vk", "--private_key", "pkcs11:object=k?module-path=" + module},
            dir.path());
    };
    const std::string beside = probes + "/probe-beside/pkcs11_probe.dll";
    auto r = load(beside);
    if (r.err.find(" refused: ") != std::string::npos)
        GTEST_SKIP() << "the build folder is no place to load a module from: " << r.err;
    // Loaded: its entry point ran and failed as it does.
    EXPECT_EQ(r.err, "Cannot load PKCS#11 module " + beside + " (CKR 0x00000005)\n");
    const std::string alone = probes + "/probe-alone/pkcs11_probe.dll";
    r = load(alone);
    EXPECT_EQ(r.status, 1);
    // Not loaded ("The specified module could not be found", error 126; Wine says "Module not found").
    EXPECT_TRUE(r.err.starts_with("Cannot load PKCS#11 module " + alone + ": ")) << r.err;
    EXPECT_EQ(r.err.find("CKR"), std::string::npos) << r.err;
}
#endif

#ifndef _WIN32  // job control on a pseudo-terminal
// A run of vorlax as a shell runs a job: in a process group of its own, in
// the foreground of the pseudo-terminal that is its controlling terminal,
// with a session leader waiting for it as the shell does, so that a stop
// really stops it. Its standard input is the null device, its output a file.
class Pkcs11TokenJob : public Pkcs11TokenPrompt {
protected:
    void TearDown() override {
        if (job_ > 0) ::kill(job_, SIGKILL);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        Pkcs11TokenPrompt::TearDown();
    }

    void start_job(const std::string& key) {
        ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        const std::string out = dir / "out.txt";
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            ::setsid();
            ::ioctl(slave_, TIOCSCTTY, 0);
            const pid_t job = ::fork();
            if (job == 0) {
                // Taking the foreground from the background needs SIGTTOU ignored.
                (void)std::signal(SIGTTOU, SIG_IGN);
                ::setpgid(0, 0);
                ::tcsetpgrp(slave_, ::getpid());
                (void)std::signal(SIGTTOU, SIG_DFL);
                ::dup2(::open("/dev/null", O_RDONLY), 0);
                ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
                ::dup2(1, 2);
                if (::chdir(dir.path().c_str()) == 0)
                    ::execl(VORLAX_BINARY, "vorlax", "keys", "generate-public-key", "vk", "--private_key",
                            key.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            (void)!::write(ends[1], &job, sizeof job);
            int status = 0;
            // Stops are not reported: the leader only waits for the end.
            ::waitpid(job, &status, 0);
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
        }
        ::close(ends[1]);
        ASSERT_EQ(::read(ends[0], &job_, sizeof job_), static_cast<ssize_t>(sizeof job_));
        ::close(ends[0]);
    }

    // The job's state letter in /proc: 'T' while it is stopped.
    char job_state() const {
        const std::string stat = test::read_text("/proc/" + std::to_string(job_) + "/stat");
        const std::size_t end = stat.rfind(") ");
        return end == std::string::npos ? '?' : stat[end + 2];
    }

    bool becomes_stopped() const {
        for (int tries = 0; tries < 1000; ++tries) {
            if (job_state() == 'T') return true;
            ::usleep(10000);
        }
        return false;
    }

    pid_t job_ = -1;
};

TEST_F(Pkcs11TokenJob, PinAskedOnTheTerminalAndAskedAgainAfterAStop) {
    ASSERT_EQ(run_vorlax({"keys", "generate-private-key", uri("release")}, dir.path()).status, 0);
    const std::string prompt = "PIN for token fw-signing: ";
    start_job(uri("release", ""));
    ASSERT_NE(read_until(prompt).find(prompt), std::string::npos);
    EXPECT_FALSE(echo_on());

    // Ctrl-Z: echo is back while the job is stopped.
    ASSERT_EQ(::kill(job_, SIGTSTP), 0);
    ASSERT_TRUE(becomes_stopped());
    EXPECT_TRUE(echo_on());
    // fg: echo off again, and the question asked again.
    ASSERT_EQ(::kill(job_, SIGCONT), 0);
    ASSERT_NE(read_until(prompt).find(prompt), std::string::npos);
    EXPECT_FALSE(echo_on());

    ASSERT_EQ(::write(master_, "1234\n", 5), 5);
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    job_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(echo_on());
    // The prompt never reached standard output.
    const std::string out = test::read_text(dir / "out.txt");
    EXPECT_TRUE(out.ends_with("Generated public key and stored it in: vk.bin\n")) << out;
    EXPECT_EQ(out.find("PIN"), std::string::npos) << out;
    EXPECT_EQ(read_bytes(dir / "vk.bin"), tool_public_key("release"));
}
#endif

}  // namespace
}  // namespace vorlax
