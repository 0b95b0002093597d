// What a core dump of the tool shows of a private key: cores taken by root
// with gcore at the tool's exit, searched for the key's private value, and the
// core a SIGQUIT leaves while the key is loaded. Needs root and gdb.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/hex_text.h"
#include "keys/secret_memory.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

using test::read_bytes;
using test::read_text;
using test::run_program;
using test::RunResult;
using test::TempDir;
using test::write_bytes;
using Bytes = std::vector<std::uint8_t>;

// An AddressSanitizer build reserves terabytes of shadow memory, which gcore
// writes out in full; and it turns core dumps off itself.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// Skips unless root can run the tool under gdb and take its memory with gcore.
bool can_take_cores() {
    return ::geteuid() == 0 && run_program("gdb", {"--version"}).status == 0;
}

// The 32-byte private value of a key file, as openssl reads it: the SEC 1 DER
// (30 77 02 01 01 04 20 ...) holds it from byte 7.
Bytes private_value(const TempDir& dir, const std::string& key) {
    const RunResult r =
        run_program("openssl", {"ec", "-in", key, "-outform", "DER", "-out", "value.der"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const Bytes der = read_bytes(dir / "value.der");
    if (der.size() < 39) return {};
    return Bytes(der.begin() + 7, der.begin() + 39);
}

// Places in `core` that hold 12 or more bytes of `value` in a row: the value
// itself, what a freed block keeps of it once the allocator wrote its links
// over the head, or the value in a BIGNUM's limbs (byte order reversed); and
// the value's hex text, in either case.
std::size_t traces(const std::string& core, const Bytes& value) {
    constexpr std::size_t PIECE = 12;
    const Bytes reversed(value.rbegin(), value.rend());
    std::size_t found = 0;
    for (const Bytes& form : {value, reversed}) {
        // Where each run of the value would begin, so that a run is counted once.
        std::set<std::size_t> starts;
        for (std::size_t k = 0; k + PIECE <= form.size(); ++k) {
            const std::string piece(form.begin() + static_cast<long>(k),
                                    form.begin() + static_cast<long>(k + PIECE));
            for (std::size_t at = core.find(piece); at != std::string::npos; at = core.find(piece, at + 1))
                starts.insert(at - k);
        }
        found += starts.size();
    }
    for (const HexCase letters : {HexCase::Lower, HexCase::Upper}) {
        const std::string hex = hex_bytes(value, letters);
        for (std::size_t at = core.find(hex); at != std::string::npos; at = core.find(hex, at + 1))
            ++found;
    }
    return found;
}

// Runs the tool under gdb, stops it as it calls exit_group and takes its core.
std::string core_at_exit(const TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> gdb = {"-nx", "-batch", "-ex",    "catch syscall exit_group",
                                    "-ex", "run",    "-ex",    "gcore " + (dir / "exit.core"),
                                    "-ex", "kill",   "--args", VORLAX_BINARY};
    gdb.insert(gdb.end(), args.begin(), args.end());
    const RunResult r = run_program("gdb", gdb, dir.path());
    EXPECT_TRUE(std::filesystem::exists(dir / "exit.core")) << r.out << r.err;
    return read_text(dir / "exit.core");
}

struct SecretMemoryKeyFiles : ::testing::Test {
    void SetUp() override {
        if (SANITIZED) GTEST_SKIP() << "an AddressSanitizer build's core is terabytes of shadow memory";
        if (!can_take_cores()) GTEST_SKIP() << "needs root and gdb (gcore) to read the tool's memory";
        ASSERT_EQ(run_program("openssl", {"ecparam", "-name", "prime256v1", "-genkey", "-out", "key.pem"},
                              dir.path())
                      .status,
                  0);
        write_bytes(dir / "app.bin", Bytes(1000, 0x5A));
    }
    TempDir dir;
};

// A package command's arguments with one small image.
std::vector<std::string> with_images(std::vector<std::string> args, const std::string& image = "app.bin") {
    args.insert(args.end(),
                {"--app1_start_address", "0x10000", "--app1_version", "0x100", "--app1_bin", image});
    return args;
}

TEST_F(SecretMemoryKeyFiles, CoreAtExitHoldsNoTraceOfThePrivateValue) {
    ASSERT_EQ(run_program("openssl", {"pkey", "-in", "key.pem", "-out", "pkcs8.pem"}, dir.path()).status, 0);
    ASSERT_EQ(test::run_vorlax(with_images({"pack", "ota", "unsigned"}), dir.path()).status, 0);
    struct Case {
        std::vector<std::string> args;
        const char* key;      // the key file whose private value is searched for
        const char* written;  // the file the command writes, so it surely ran to its end
    };
    const std::vector<Case> cases = {
        {{"keys", "generate-public-key", "pub", "--private_key", "key.pem"}, "key.pem", "pub.bin"},
        {{"keys", "generate-public-key", "pub8", "--private_key", "pkcs8.pem"}, "pkcs8.pem", "pub8.bin"},
        {{"keys", "generate-private-key", "new.pem"}, "new.pem", "new.pem"},
        {with_images({"pack", "otawithsigning", "signed", "--private_key", "key.pem"}), "key.pem",
         "signed.zip"},
        {{"pack", "sign", "unsigned.zip", "--private_key", "key.pem", "--output", "later.zip"},
         "key.pem",
         "later.zip"},
    };
    for (const Case& c : cases) {
        const std::string core = core_at_exit(dir, c.args);
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ASSERT_TRUE(std::filesystem::exists(dir / c.written));
        const Bytes value = private_value(dir, c.key);
        ASSERT_EQ(value.size(), 32u);
        EXPECT_EQ(traces(core, value), 0u);
    }
}

// A SIGQUIT while the key is loaded (the tool held by gdb as it reads the
// image options) ends the tool; the kernel writes the core, if any, into the
// working folder. Unsigned packing, with no key, shows that this system does.
TEST_F(SecretMemoryKeyFiles, SigquitWhileTheKeyIsLoadedLeavesNoCore) {
    const std::string pattern = read_text("/proc/sys/kernel/core_pattern");
    if (pattern.starts_with("|") || pattern.starts_with("/"))
        GTEST_SKIP() << "cores go to " << pattern << "here, not to the working folder";
    const auto cores_after_sigquit = [&](const std::string& name, const std::vector<std::string>& args) {
        const std::string folder = dir / name;
        std::filesystem::create_directory(folder);
        std::vector<std::string> gdb = {"--core=unlimited",
                                        "gdb",
                                        "-nx",
                                        "-batch",
                                        "-ex",
                                        "break vorlax::PACK::read_descriptors",
                                        "-ex",
                                        "run",
                                        "-ex",
                                        "signal SIGQUIT",
                                        "--args",
                                        VORLAX_BINARY};
        gdb.insert(gdb.end(), args.begin(), args.end());
        const RunResult r = run_program("prlimit", gdb, folder);
        EXPECT_NE(r.out.find("Program terminated with signal SIGQUIT"), std::string::npos) << r.out << r.err;
        std::size_t cores = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            cores += entry.path().filename().string().starts_with("core") ? 1 : 0;
        return cores;
    };
    const std::string key = dir / "key.pem";
    const std::string image = dir / "app.bin";
    if (cores_after_sigquit("unsigned", with_images({"pack", "ota", "fw"}, image)) == 0)
        GTEST_SKIP() << "this system writes no core into the working folder (core pattern " << pattern << ")";
    EXPECT_EQ(cores_after_sigquit("signed",
                                  with_images({"pack", "otawithsigning", "fw", "--private_key", key}, image)),
              0u);
}

// The wiping memory functions take hold only before OpenSSL's first
// allocation; a static initializer that used OpenSSL earlier would undo them.
TEST(SecretMemory, OpensslFreesAreWipedFromTheStart) {
    EXPECT_TRUE(openssl_frees_wiped());
}

}  // namespace
}  // namespace vorlax
