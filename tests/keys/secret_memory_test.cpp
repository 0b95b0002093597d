// What a core dump of the tool shows of a private key: the memory a core
// would hold, read by root as the tool exits and searched for the key's
// private value, and the core a SIGQUIT leaves while the key is loaded. The
// tool is held at system calls by strace, a point every build has.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex_text.h"
#include "keys/secret_memory.h"
#include "os/file_io.h"
#include "support/held_run.h"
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

// An AddressSanitizer build reserves terabytes of shadow memory, which a core
// would hold in full; and it turns core dumps off itself.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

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

// What a core dump of process `pid` would hold, as the kernel (and gcore)
// write one by default: the memory of every mapping that is anonymous or
// written to (a file's pages the process changed), except the mappings
// marked not to be dumped, as OpenSSL marks its secure heap. Read through
// /proc, which only root may do once the tool has made itself undumpable.
std::string core_memory(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const UniqueFd memory(::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(memory) << "cannot read the memory of process " << pid;
    std::string core;
    struct Mapping {
        unsigned long start = 0;
        unsigned long end = 0;
        bool readable = false;
        bool writable = false;
        bool file = false;      // mapped from a file
        bool written = false;   // with anonymous pages: ones the process changed
        bool excluded = false;  // not to be dumped, or device memory
    } mapping;
    const auto take = [&] {
        if (!mapping.readable || mapping.excluded || (mapping.file && !mapping.writable && !mapping.written))
            return;
        std::string bytes(mapping.end - mapping.start, '\0');
        // [vvar] and the like cannot be read; a core leaves them out too.
        const ssize_t n =
            ::pread(memory.get(), bytes.data(), bytes.size(), static_cast<off_t>(mapping.start));
        if (n > 0) core.append(bytes, 0, static_cast<std::size_t>(n));
    };
    std::ifstream smaps(proc + "/smaps");
    for (std::string line; std::getline(smaps, line);) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (const auto dash = first.find('-'); dash != std::string::npos && first.back() != ':') {
            // "start-end perms offset device inode [path]" opens the next mapping.
            take();
            std::string perms;
            std::string offset;
            std::string device;
            unsigned long inode = 0;
            fields >> perms >> offset >> device >> inode;
            mapping = {std::stoul(first.substr(0, dash), nullptr, 16),
                       std::stoul(first.substr(dash + 1), nullptr, 16), perms[0] == 'r', perms[1] == 'w',
                       inode != 0};
        } else if (first == "Anonymous:") {
            unsigned long kilobytes = 0;
            fields >> kilobytes;
            mapping.written = kilobytes > 0;
        } else if (first == "VmFlags:") {
            for (std::string flag; fields >> flag;)
                mapping.excluded = mapping.excluded || flag == "dd" || flag == "io";
        }
    }
    take();
    return core;
}

// Runs the tool, holds it as it calls exit_group (everything freed and
// wiped that it frees on the way out) and reads what its core would hold.
std::string core_at_exit(const TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VORLAX_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    test::HeldRun run({.calls = "exit_group", .before_the_call = true}, argv, {.cwd = dir.path()});
    if (!run.wait_held()) {
        ADD_FAILURE() << "the run was not held at its exit: " << run.report();
        return {};
    }
    return core_memory(run.pid());
}

struct SecretMemoryKeyFiles : ::testing::Test {
    void SetUp() override {
        if (SANITIZED) GTEST_SKIP() << "an AddressSanitizer build's core is terabytes of shadow memory";
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to read the memory of a tool that made itself undumpable";
        if (const auto why = test::runs_cannot_be_held()) GTEST_SKIP() << *why;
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
        // Its stack, which holds the command line, was read.
        ASSERT_NE(core.find(c.args[1]), std::string::npos) << core.size() << " bytes read";
        const Bytes value = private_value(dir, c.key);
        ASSERT_EQ(value.size(), 32u);
        EXPECT_EQ(traces(core, value), 0u);
    }
}

// A SIGQUIT while the key is loaded (the tool held as it opens the image,
// after the key) ends the tool; the kernel writes the core, if any, into the
// working folder. Unsigned packing, with no key, shows that this system does.
TEST_F(SecretMemoryKeyFiles, SigquitWhileTheKeyIsLoadedLeavesNoCore) {
    const std::string pattern = read_text("/proc/sys/kernel/core_pattern");
    if (pattern.starts_with("|") || pattern.starts_with("/"))
        GTEST_SKIP() << "cores go to " << pattern << "here, not to the working folder";
    const std::string key = dir / "key.pem";
    const std::string image = dir / "app.bin";
    const auto cores_after_sigquit = [&](const std::string& name, const std::vector<std::string>& args) {
        const std::string folder = dir / name;
        std::filesystem::create_directory(folder);
        std::vector<std::string> argv = {"prlimit", "--core=unlimited", VORLAX_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        test::HeldRun run({.calls = "openat", .paths = {image}}, argv, {.cwd = folder});
        EXPECT_TRUE(run.wait_held());
        EXPECT_TRUE(run.send(SIGQUIT));
        run.release();
        EXPECT_EQ(run.wait(), 128 + SIGQUIT) << run.report();
        std::size_t cores = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            cores += entry.path().filename().string().starts_with("core") ? 1 : 0;
        return cores;
    };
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
