// Failures the tool meets in the field: an output that cannot be written
// completely, and paths that name something other than a regular file. Each
// must end with a one-line message, a non-zero status and the previous output
// intact. These work as root too: a file-size limit stops root's writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "test_support.h"

namespace vorlax {
namespace {

using test::read_bytes;
using test::run_program;
using test::TempDir;
using test::write_text;

// Runs vorlax under a file-size limit of zero blocks with SIGXFSZ ignored, so
// every write of an output fails with EFBIG, as on a full disk.
test::RunResult run_vorlax_without_room(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> full = {"-c", "ulimit -f 0; trap '' XFSZ; exec \"$0\" \"$@\"", VORLAX_BINARY};
    full.insert(full.end(), args.begin(), args.end());
    return run_program("/bin/sh", full, cwd);
}

std::size_t entries(const std::string& dir) {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

const std::vector<std::string> generate_args = {
    "bootsetting", "generate", "BootSetting.bin", "--bank1_start_address", "0x1000", "--bank1_version",
    "0x1", "--bank1_activation", "yes", "--bank1_bin", "app.bin"};

TEST(FaultInjection, FailedRecordWriteKeepsThePreviousRecord) {
    TempDir dir;
    write_text(dir / "app.bin", "firmware");
    write_text(dir / "BootSetting.bin", "previous record");
    auto r = run_vorlax_without_room(generate_args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "BootSetting.bin: File too large\n");
    EXPECT_EQ(test::read_text(dir / "BootSetting.bin"), "previous record");
    EXPECT_EQ(entries(dir.path()), 2u) << "no temporary file is left behind";
}

TEST(FaultInjection, ImagePathsThatAreNotRegularFiles) {
    TempDir dir;
    struct Case {
        std::string image;
        std::string message;
    };
    const Case cases[] = {
        {"/dev/null", "/dev/null: not a regular file\n"},            // a character device
        {".", ".: Is a directory\n"},                                 // a folder
        {"missing.bin", "missing.bin: No such file or directory\n"},  // nothing at all
        {"", "No file name given\n"},                                 // an empty path
    };
    for (const auto& c : cases) {
        auto args = generate_args;
        args.back() = c.image;
        auto r = test::run_vorlax(args, dir.path());
        EXPECT_EQ(r.status, 1) << c.image;
        EXPECT_EQ(r.err, c.message) << c.image;
        EXPECT_FALSE(std::filesystem::exists(dir / "BootSetting.bin"));
    }
}

TEST(FaultInjection, FifoAsImageDoesNotBlock) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    auto args = generate_args;
    args.back() = "pipe";
    auto r = test::run_vorlax(args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pipe: not a regular file\n");
}

TEST(FaultInjection, ImageOf4GiBIsRefusedWhenTheRecordIsWritten) {
    TempDir dir;
    {
        std::filesystem::path p = dir / "huge.bin";
        write_text(p, "");
        std::filesystem::resize_file(p, 0x100000000ull);  // sparse: costs no disk space
    }
    auto args = generate_args;
    args.back() = "huge.bin";
    auto r = test::run_vorlax(args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Value of bank1_size is above 0xFFFFFFFF and does not fit its 32-bit word\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "BootSetting.bin"));
}

}  // namespace
}  // namespace vorlax
