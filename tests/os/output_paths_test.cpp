// Where outputs land: links followed only when the kernel would trust them,
// outputs that are the command's own inputs refused, what a killed run left
// removed by the next run (and what a live run holds kept), a new private key
// that never replaces a file nobody agreed to replace, and outputs under a
// umask that leaves them unreadable. Runs that must be stopped at a known
// step are held at a named system call by strace.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <utility>

#include "console/console.h"
#include "support/held_run.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::read_text;
using test::run_vorlax;
using test::TempDir;
using test::write_text;
using Args = std::vector<std::string>;

constexpr uid_t NOBODY = 65534;

const Args PACK = {"pack", "ota",        "pkg",   "--app1_start_address", "0x0", "--app1_version",
                   "0x1",  "--app1_bin", "fw.bin"};

Args bootsetting(const std::string& out, const std::string& bank1) {
    return {"bootsetting", "generate",           out,   "--bank1_start_address", "0x1", "--bank1_version",
            "0x1",         "--bank1_activation", "yes", "--bank1_bin",           bank1};
}

// The names in `dir` that start with `prefix`.
std::vector<std::string> named(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The raw public key as openssl derives it from a PEM private key.
std::vector<std::uint8_t> openssl_public_key(const TempDir& dir, const std::string& key) {
    const auto r = test::run_program(
        "openssl", {"ec", "-in", key, "-pubout", "-outform", "DER", "-out", "o.der"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::uint8_t> der = read_bytes(dir / "o.der");
    return der.size() < 64 ? der : std::vector<std::uint8_t>(der.end() - 64, der.end());
}

class OutputPaths : public ::testing::Test {
protected:
    void SetUp() override {
        write_text(dir / "fw.bin", "firmware image");
        // An input, made in this process: its run is not the point.
        ASSERT_EQ(test::run_cli_here({"keys", "generate-private-key", dir / "k.pem"}).status, 0);
    }
    TempDir dir;
};

// Same device and inode, also through a link, or for the command's two
// outputs the same path once links and ".." are resolved: refused before
// anything is written.
TEST_F(OutputPaths, AnOutputThatIsAnInputOrTheOtherOutputIsRefused) {
    fs::create_symlink("k.pem", dir / "link.pem");
    write_text(dir / "img.zip", "an image named like the package");
    test::write_bytes(dir / "pub.bin", std::vector<std::uint8_t>(64, 0x11));
    fs::create_hard_link(dir / "pub.bin", dir / "hard.bin");
    fs::create_directory(dir / "sub");
    fs::create_symlink("fresh.bin", dir / "dangling.c");
    const auto public_key = [](const std::string& name, const std::string& code_file) {
        return Args{"keys", "generate-public-key", name, "--private_key", "k.pem", "--code_file", code_file};
    };
    ASSERT_EQ(run_vorlax(PACK, dir.path()).status, 0);
    struct Case {
        Args args;
        std::string kept;  // the input that must stay as it was
        std::string err;
    };
    Args with_key = bootsetting("pub.bin", "fw.bin");
    with_key.insert(with_key.end(), {"--public_key_file", "pub.bin"});
    const Case cases[] = {
        {{"keys", "generate-public-key", "pub", "--private_key", "k.pem", "--code_file", "k.pem"},
         "k.pem",
         "k.pem: the same file as the input k.pem; give another output\n"},
        // through a link
        {{"keys", "generate-public-key", "pub", "--private_key", "k.pem", "--code_file", "link.pem"},
         "k.pem",
         "link.pem: the same file as the input k.pem; give another output\n"},
        {bootsetting("fw.bin", "fw.bin"), "fw.bin",
         "fw.bin: the same file as the input fw.bin; give another output\n"},
        {with_key, "pub.bin", "pub.bin: the same file as the input pub.bin; give another output\n"},
        // the package's name is the image's
        {{"pack", "ota", "img", "--app1_start_address", "0x0", "--app1_version", "0x1", "--app1_bin",
          "img.zip"},
         "img.zip",
         "img.zip: the same file as the input img.zip; give another output\n"},
        {{"pack", "sign", "pkg.zip", "--private_key", "k.pem", "--output", "link.pem"},
         "k.pem",
         "link.pem: the same file as the input k.pem; give another output\n"},
        // the public key's two outputs: the key file is kept, not replaced by the C source
        {public_key("pub", "pub.bin"), "pub.bin",
         "pub.bin: the same file as the output pub.bin; give another output\n"},
        {public_key("pub", "sub/../pub.bin"), "pub.bin",
         "sub/../pub.bin: the same file as the output pub.bin; give another output\n"},
        {public_key("pub", "hard.bin"), "pub.bin",
         "hard.bin: the same file as the output pub.bin; give another output\n"},
        // neither there yet: the same path through a dangling link, or by another spelling
        {public_key("fresh", "dangling.c"), "pub.bin",
         "dangling.c: the same file as the output fresh.bin; give another output\n"},
        {public_key("sub/../fresh", "./fresh.bin"), "pub.bin",
         "./fresh.bin: the same file as the output sub/../fresh.bin; give another output\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " -> " + c.kept);
        const std::vector<std::uint8_t> before = read_bytes(dir / c.kept);
        const auto r = run_vorlax(c.args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_bytes(dir / c.kept), before);
    }
    EXPECT_TRUE(fs::is_symlink(dir / "link.pem"));
    EXPECT_FALSE(fs::exists(dir / "fresh.bin"));
}

// A trusted link stays a link and its target is replaced; a device behind a
// link, or a link another user planted in a shared sticky folder, is refused.
TEST_F(OutputPaths, LinksAreFollowedOnlyWhereTheKernelWouldTrustThem) {
    fs::create_directory(dir / "keys");
    fs::copy_file(dir / "k.pem", dir / "keys/k.pem");
    fs::create_symlink("keys/k.pem", dir / "key.pem");
    const std::string old_key = read_text(dir / "keys/k.pem");
    auto r = run_vorlax({"keys", "generate-private-key", "key.pem"}, dir.path(), "y\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "key.pem"));
    EXPECT_NE(read_text(dir / "keys/k.pem"), old_key);
    EXPECT_EQ(openssl_public_key(dir, "keys/k.pem").size(), 64u);  // a key openssl reads
    EXPECT_EQ(named(dir / "keys", "k.pem.tmp"), std::vector<std::string>{});

    // A package through a link: the archive and its work folder beside the target.
    fs::create_directory(dir / "releases");
    fs::create_symlink("releases/pkg.zip", dir / "pkg.zip");
    r = run_vorlax(PACK, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "pkg.zip"));
    EXPECT_EQ(test::run_program("unzip", {"-Z1", "releases/pkg.zip"}, dir.path()).out,
              "dfu_setting.dat\nfw.bin\nconfig.txt\n");
    EXPECT_EQ(named(dir / "releases", "pkg.zip.").size(), 0u);

    // Links inside the folder path: ".." after a link is the target's parent,
    // an absolute target starts again at "/", and a loop ends.
    fs::create_directories(dir / "deep/er");
    fs::create_symlink("deep/er", dir / "rel");
    fs::create_symlink(dir / "releases", dir / "abs");
    fs::create_symlink("loop", dir / "loop");
    const std::pair<std::string, std::string> through_folders[] = {{"rel/../up.bin", "deep/up.bin"},
                                                                   {"abs/../rel/in.bin", "deep/er/in.bin"}};
    for (const auto& [out, lands] : through_folders) {
        SCOPED_TRACE(out);
        r = run_vorlax(bootsetting(out, "fw.bin"), dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fs::file_size(dir / lands), 192u);
    }
    r = run_vorlax(bootsetting("loop/x.bin", "fw.bin"), dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "loop/x.bin: Too many levels of symbolic links\n");

    // A shared sticky folder in the private test folder, with a link owned by
    // nobody (neither root nor the folder's owner) and one owned by root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
    fs::create_directory(dir / "shared");
    ::chmod((dir / "shared").c_str(), 01777);
    write_text(dir / "victim.bin", "kept");
    fs::create_symlink(dir / "victim.bin", dir / "shared/planted.bin");
    ASSERT_EQ(::lchown((dir / "shared/planted.bin").c_str(), NOBODY, NOBODY), 0);
    fs::create_symlink(dir / "mine.bin", dir / "shared/mine.bin");
    // Folder links: one planted by nobody, one of root's beside it, and root's
    // links elsewhere that lead through the planted one.
    fs::create_directory(dir / "target");
    fs::create_directory(dir / "owned");
    fs::create_symlink(dir / "target", dir / "shared/d");
    ASSERT_EQ(::lchown((dir / "shared/d").c_str(), NOBODY, NOBODY), 0);
    fs::create_symlink(dir / "owned", dir / "shared/own");
    fs::create_symlink("shared/d/v.bin", dir / "via.bin");
    fs::create_symlink("shared/d", dir / "hop");
    fs::create_symlink("/proc/self/fd/1", dir / "stdout");
    ::mkfifo((dir / "fifo").c_str(), 0600);
    fs::create_symlink("fifo", dir / "fifo.link");

    struct Case {
        std::string out;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"shared/planted.bin", 1,
         "shared/planted.bin: a link in a shared sticky folder, owned by another user; "
         "not followed\n"},
        {"shared/mine.bin", 0, ""},   // root's own link: followed to mine.bin
        {"shared/own/o.bin", 0, ""},  // root's own folder link: into owned/
        // the planted folder link, reached directly, from a link's target, and from a folder link's
        {"shared/d/x.bin", 1,
         "shared/d/x.bin: a link in a shared sticky folder, owned by another user; not followed\n"},
        {"via.bin", 1, "via.bin: a link in a shared sticky folder, owned by another user; not followed\n"},
        {"hop/h.bin", 1,
         "hop/h.bin: a link in a shared sticky folder, owned by another user; not followed\n"},
        {"stdout", 1, "stdout: not a regular file\n"},  // the test's pipe
        {"fifo.link", 1, "fifo.link: not a regular file\n"},
        // Last: on a tool that replaces links this would have made /dev/stdout a file.
        {"/dev/stdout", 1, "/dev/stdout: not a regular file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        r = run_vorlax(bootsetting(c.out, "fw.bin"), dir.path());
        ASSERT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        if (c.out[0] != '/' && c.out.find('/') == std::string::npos) {
            EXPECT_TRUE(fs::is_symlink(dir / c.out));
        }
    }
    // Every command that writes, into the planted folder link.
    const Args into_planted[] = {
        {"keys", "generate-private-key", "shared/d/k.pem"},
        {"pack", "ota", "shared/d/pkg", "--app1_start_address", "0x0", "--app1_version", "0x1", "--app1_bin",
         "fw.bin"},
        {"keys", "generate-public-key", "pub", "--private_key", "k.pem", "--code_file", "shared/d/code.c"},
        {"pack", "sign", "pkg.zip", "--private_key", "k.pem", "--output", "shared/d/signed.zip"},
    };
    const std::string outs[] = {"shared/d/k.pem", "shared/d/pkg.zip", "shared/d/code.c",
                                "shared/d/signed.zip"};
    for (std::size_t i = 0; i < std::size(into_planted); ++i) {
        SCOPED_TRACE(outs[i]);
        r = run_vorlax(into_planted[i], dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  outs[i] + ": a link in a shared sticky folder, owned by another user; not followed\n");
    }
    EXPECT_EQ(named(dir / "target", ""), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir / "pub.bin"));  // refused before the key file was written
    EXPECT_EQ(read_text(dir / "victim.bin"), "kept");
    EXPECT_EQ(fs::file_size(dir / "mine.bin"), 192u);
    EXPECT_EQ(fs::file_size(dir / "owned/o.bin"), 192u);
    EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
    r = run_vorlax({"keys", "generate-public-key", "pub", "--private_key", "k.pem", "--code_file", "stdout"},
                   dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "stdout: not a regular file\n");
}

Args vorlax(const Args& args) {
    Args argv = {VORLAX_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

TEST_F(OutputPaths, ARunKilledMidwayLeavesNothingTheNextRunKeeps) {
    if (const auto why = test::runs_cannot_be_held()) GTEST_SKIP() << *why;
    struct Case {
        Args args;
        std::string leftover;  // the prefix of what the killed run leaves
        std::string output;
    };
    const Case cases[] = {
        {{"keys", "generate-private-key", "new.pem"}, "new.pem.tmp", "new.pem"},
        {PACK, "pkg.zip.tmp", "pkg.zip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        {
            // Held at its first fsync: the temporary file exists.
            test::HeldRun killed({"fsync"}, vorlax(c.args), {.cwd = dir.path()});
            ASSERT_TRUE(killed.wait_held());
            killed.kill();
            EXPECT_EQ(killed.wait(), 128 + SIGKILL);
        }
        ASSERT_EQ(named(dir.path(), c.leftover).size(), 1u);
        const auto r = run_vorlax(c.args, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(named(dir.path(), c.leftover), std::vector<std::string>{});
        EXPECT_TRUE(fs::is_regular_file(dir / c.output));
    }

    // A live run's temporary file is kept by a concurrent run of the same command.
    test::HeldRun live({"fsync"}, vorlax(PACK), {.cwd = dir.path()});
    ASSERT_TRUE(live.wait_held());
    const std::vector<std::string> held = named(dir.path(), "pkg.zip.tmp");
    ASSERT_EQ(held.size(), 1u);
    const auto r = run_vorlax(PACK, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(named(dir.path(), "pkg.zip.tmp"), held);
}

// Only entries of the tool's own naming, owned by the user, that are regular
// files or real folders are removed; a link inside a folder is not followed.
TEST_F(OutputPaths, OnlyTheToolsOwnLeftoversAreRemoved) {
    write_text(dir / "outside.txt", "kept");
    write_text(dir / "new.pem.tmpAb3dE9", "a killed run's key");  // removed
    write_text(dir / "new.pem.tmpAb3dE9x", "seven letters: not the template");
    write_text(dir / "old.pem.tmpAb3dE9", "another output's");
    fs::create_symlink("outside.txt", dir / "new.pem.tmpLinked");
    fs::create_directories(dir / "pkg.zip.work-Zz09aB/deeper");  // removed with its contents
    write_text(dir / "pkg.zip.work-Zz09aB/deeper/part", "partial");
    fs::create_symlink(dir / "outside.txt", dir / "pkg.zip.work-Zz09aB/link");
    fs::create_directory(dir / "pkg.zip.tmp000000");  // a folder where a file is made
    const bool root = ::geteuid() == 0;
    if (root) {
        write_text(dir / "new.pem.tmpOthers", "another user's");
        ASSERT_EQ(::chown((dir / "new.pem.tmpOthers").c_str(), NOBODY, NOBODY), 0);
    }
    ASSERT_EQ(run_vorlax({"keys", "generate-private-key", "new.pem"}, dir.path()).status, 0);
    ASSERT_EQ(run_vorlax(PACK, dir.path()).status, 0);
    std::vector<std::string> kept = {"new.pem.tmpAb3dE9x", "new.pem.tmpLinked"};
    if (root) kept.emplace_back("new.pem.tmpOthers");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(named(dir.path(), "new.pem.tmp"), kept);
    EXPECT_EQ(named(dir.path(), "pkg.zip."), std::vector<std::string>{"pkg.zip.tmp000000"});
    EXPECT_EQ(read_text(dir / "outside.txt"), "kept");
    EXPECT_TRUE(fs::exists(dir / "old.pem.tmpAb3dE9"));
}

// Two runs on one new key path: the one held after its look finds the other's
// key in place and fails; the key on disk is the one the other run stored.
TEST_F(OutputPaths, ANewPrivateKeyNeverReplacesAKeyThatAppearedMeanwhile) {
    if (const auto why = test::runs_cannot_be_held()) GTEST_SKIP() << *why;
    // Held before it moves its key into place, whichever call does that.
    test::HeldRun late({.calls = "rename,renameat,renameat2,link,linkat", .before_the_call = true},
                       vorlax({"keys", "generate-private-key", "new.pem"}), {.cwd = dir.path()});
    ASSERT_TRUE(late.wait_held());
    ASSERT_EQ(named(dir.path(), "new.pem.tmp").size(), 1u);  // past its look at new.pem
    const auto first = run_vorlax({"keys", "generate-private-key", "new.pem"}, dir.path());
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string stored = read_text(dir / "new.pem");
    const std::vector<std::uint8_t> public_key = openssl_public_key(dir, "new.pem");
    late.release();
    EXPECT_EQ(late.wait(), 1);
    EXPECT_EQ(late.output(), "");
    EXPECT_EQ(late.errors(), "new.pem: a file is there now; it was not replaced\n");
    EXPECT_EQ(read_text(dir / "new.pem"), stored);
    EXPECT_EQ(openssl_public_key(dir, "new.pem"), public_key);
    EXPECT_EQ(named(dir.path(), "new.pem.tmp"), std::vector<std::string>{});
}

// The tool copied where nobody can run it, and a run of it as nobody under `mask`.
class OutputPathsAsNobody : public OutputPaths {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as nobody";
        OutputPaths::SetUp();
        ::chmod(bin_dir.path().c_str(), 0755);
        fs::copy_file(VORLAX_BINARY, bin_dir / "vorlax");
        ::chmod((bin_dir / "vorlax").c_str(), 0755);
        for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
            ASSERT_EQ(::lchown(entry.path().c_str(), NOBODY, NOBODY), 0) << entry.path();
        ASSERT_EQ(::chown(dir.path().c_str(), NOBODY, NOBODY), 0);
    }
    test::RunResult run(const std::string& mask, const Args& args) {
        Args argv = {"--reuid=65534",
                     "--regid=65534",
                     "--clear-groups",
                     "/bin/sh",
                     "-c",
                     "umask " + mask + R"(; exec "$0" "$@")",
                     bin_dir / "vorlax"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_program("/usr/bin/setpriv", argv, dir.path());
    }
    TempDir bin_dir;
};

TEST_F(OutputPathsAsNobody, TheWorkFolderIsUsableWhateverTheUmask) {
    const auto r = run("0277", PACK);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::run_program("unzip", {"-Z1", "pkg.zip"}, dir.path()).out,
              "dfu_setting.dat\nfw.bin\nconfig.txt\n");
    EXPECT_EQ(named(dir.path(), "pkg.zip."), std::vector<std::string>{});
}

// Under umask 0777 nobody's outputs are unreadable even to nobody: a command
// completes with its dump shown, or fails before replacing anything.
TEST_F(OutputPathsAsNobody, AnOutputUnreadableToItsOwnerStillShowsItsDump) {
    auto r = run("0777", {"keys", "generate-public-key", "pub", "--private_key", "k.pem"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::uint8_t> written = read_bytes(dir / "pub.bin");
    EXPECT_EQ(written, openssl_public_key(dir, "k.pem"));
    EXPECT_NE(r.out.find(hex_dump(written)), std::string::npos) << r.out;

    r = run("0777", bootsetting("boot.bin", "fw.bin"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(hex_dump(read_bytes(dir / "boot.bin"))), std::string::npos) << r.out;

    ASSERT_EQ(run("0022", PACK).status, 0);
    const std::vector<std::uint8_t> before = read_bytes(dir / "pkg.zip");
    r = run("0777", PACK);
    if (r.status != 0) {
        EXPECT_EQ(read_bytes(dir / "pkg.zip"), before);
    }
    EXPECT_EQ(named(dir.path(), "pkg.zip."), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorlax
