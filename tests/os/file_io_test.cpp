/*
 * Runs the POSIX file helpers on real files in temporary folders: reads, moves within one file,
 * atomic writes, private folders and questions about what a path names. Expected bytes are built
 * in memory and compared with what lands on disk, while expected rights are compared with what
 * stat reports. The umask belongs to the whole process, so tests that compare rights set it
 * through a scoped guard, which puts the old one back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/error.h"
#include "os/file_io.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

unsigned mode_of(const std::string& path) {
    // A failed stat gives 0, a mode no test here expects, so a missing entry shows up as a
    // mismatch.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Sets the process's umask for one scope.
class ScopedUmask {
public:
    // umask returns the old mask as it sets the new one, so one call both saves and replaces it.
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    // A copy would restore the mask a second time, perhaps over one set since.
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

// Larger than any one read of the tool, so the loop has to go round.
TEST(FileIo, ReadUpToReadsAtOffsetsAndStopsAtTheEnd) {
    TempDir dir;
    std::vector<std::uint8_t> bytes(300000);
    // The pattern repeats every 251 bytes, a prime, so data read from an offset wrong by a power
    // of two does not match by chance.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 % 251);
    test::write_bytes(dir / "image.bin", bytes);
    const std::string path = dir / "image.bin";
    OpenedFile file = open_regular_file(path);
    ASSERT_EQ(file.size, bytes.size());

    struct Case {
        std::uint64_t offset;
        std::size_t want;
        std::size_t got;  // fewer only where the file ends
    };
    // At 299990 only 10 of the 32 bytes asked for are left. Reading at or past the end gives 0 and
    // is no error.
    for (const Case c : {Case{0, 300000, 300000}, Case{123457, 65536, 65536}, Case{299990, 32, 10},
                         Case{300000, 16, 0}, Case{400000, 16, 0}}) {
        SCOPED_TRACE(c.offset);
        std::vector<std::uint8_t> data(c.want, 0xEE);
        ASSERT_EQ(read_up_to(file.fd.get(), data, path, c.offset), c.got);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.got),
                               bytes.begin() + static_cast<std::ptrdiff_t>(c.offset)));
    }
    // Without an offset the reads go on from the current position, which the
    // reads at offsets left alone.
    std::vector<std::uint8_t> first(100000);
    std::vector<std::uint8_t> rest(250000);
    EXPECT_EQ(read_up_to(file.fd.get(), first, path), first.size());
    // After the first 100000 bytes, 200000 remain of the 250000 asked for, so only that much of
    // `rest` is file data and gets joined on.
    EXPECT_EQ(read_up_to(file.fd.get(), rest, path), 200000u);
    first.insert(first.end(), rest.begin(), rest.begin() + 200000);
    EXPECT_EQ(first, bytes);

    EXPECT_EQ(read_file(path), bytes);
    test::write_text(dir / "empty.bin", "");
    EXPECT_TRUE(read_file(dir / "empty.bin").empty());
}

// Bytes moved within one file land as memmove would put them, whichever way
// they go and however the two ranges overlap, in pieces or in one.
struct MoveCase {
    // Ends up in the test's name, so it must be unique and free of spaces and punctuation.
    const char* name;
    std::uint64_t from;
    std::uint64_t to;
    // Both ranges must fit in the test's 1200000 bytes; the furthest now ends at 700000 + 400000 =
    // 1100000.
    std::uint64_t size;
};
class FileIoMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P(FileIoMove, BytesMovedWithinAFileLandAsMemmovePutsThem) {
    const MoveCase c = GetParam();
    TempDir dir;
    std::vector<std::uint8_t> bytes(1200000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 131 % 251);
    test::write_bytes(dir / "file.bin", bytes);
    const std::string path = dir / "file.bin";
    {
        // Two descriptors on one file: what is written through one changes what later reads
        // through the other return, so pieces moved in the wrong order would pick up bytes already
        // overwritten. Opening without O_TRUNC keeps the contents to be moved.
        const UniqueFd written(::open(path.c_str(), O_WRONLY));
        const OpenedFile readable = open_regular_file(path);
        move_file_bytes(written.get(), readable.fd.get(), c.from, c.to, c.size, path);
    }
    std::vector<std::uint8_t> expected = bytes;
    // The source is the untouched `bytes`, a separate buffer, so overlap cannot disturb the
    // expected result.
    std::memmove(expected.data() + c.to, bytes.data() + c.from, c.size);
    EXPECT_EQ(test::read_bytes(dir / "file.bin"), expected);
}

// Moving on by one byte needs the last piece first: going forwards, the first piece would
// overwrite the first byte of the second. Moving back by one needs the opposite order. From 10 to
// 90000 the ranges share 10010 bytes; from 700000 to 3 they share none.
INSTANTIATE_TEST_SUITE_P(Cases, FileIoMove,
                         ::testing::Values(MoveCase{"OneByteOnOverManyPieces", 1000, 1001, 1000000},
                                           MoveCase{"OneByteBackOverManyPieces", 1001, 1000, 1000000},
                                           MoveCase{"FarOnWithinAPiece", 10, 90000, 100000},
                                           MoveCase{"FarBackAcrossPieces", 700000, 3, 400000},
                                           MoveCase{"Nothing", 5, 9, 0}, MoveCase{"InPlace", 7, 7, 600000}),
                         [](const ::testing::TestParamInfo<MoveCase>& info) { return info.param.name; });

TEST(FileIo, WrittenFilesGetTheAccessAsked) {
    struct Case {
        mode_t umask;
        FileAccess access;
        unsigned mode;
    };
    // A umask of 027 takes group write and everything for others, so 0644 becomes 0640, while 0600
    // has nothing to lose to it or to 022.
    const Case cases[] = {
        {022, FileAccess::everyone_reads, 0644},
        {027, FileAccess::everyone_reads, 0640},  // the umask still narrows it
        {0, FileAccess::owner_only, 0600},        // and never widens a private file
        {022, FileAccess::owner_only, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        // Declared after the folder, so the folder is made under the usual umask and the mask is
        // restored before the folder goes.
        const ScopedUmask mask(c.umask);
        // Replacing a file of other rights: the new file's rights are the ones asked.
        test::write_text(dir / "out", "old");
        ::chmod((dir / "out").c_str(), 0666);
        // chmod ignores the umask, so the old file really has 0666. No case expects that, so
        // rights carried over from it would fail.
        write_file_atomic(dir / "out", std::string_view("new"), c.access);
        EXPECT_EQ(test::read_text(dir / "out"), "new");
        EXPECT_EQ(mode_of(dir / "out"), c.mode);
    }
}

TEST(FileIo, PrivateFoldersAreFreshAndOwnerOnly) {
    TempDir dir;
    // With nothing masked, the 0700 checked below has to come from the call itself.
    const ScopedUmask mask(0);
    const std::string name_template = dir / "out.zip.work-XXXXXX";
    const std::string first = create_private_folder(name_template);
    const std::string second = create_private_folder(name_template);
    EXPECT_NE(first, second);
    for (const auto& made : {first, second}) {
        // Equal length and the same start mean that only the six X characters were replaced.
        EXPECT_EQ(made.size(), name_template.size());
        EXPECT_EQ(made.rfind(dir / "out.zip.work-", 0), 0u) << made;
        EXPECT_TRUE(fs::is_directory(made));
        EXPECT_EQ(mode_of(made), 0700u);
    }
    // The parent folder does not exist, and the error must name the template with its X characters
    // still in place.
    const std::string nowhere = dir / "missing/work-XXXXXX";
    EXPECT_THAT([&] { create_private_folder(nowhere); },
                testing::ThrowsMessage<Error>(testing::StrEq(nowhere + ": No such file or directory")));
}

// What each question answers for every kind of entry: a dangling link or a
// path the system cannot look into is not "nothing".
TEST(FileIo, WhatAPathNames) {
    TempDir dir;
    test::write_text(dir / "file", "x");
    fs::create_directory(dir / "folder");
    // Relative targets are resolved from the folder that holds the link, not from the working
    // directory.
    fs::create_directory_symlink("folder", dir / "link-to-folder");
    fs::create_symlink("file", dir / "link-to-file");
    fs::create_symlink("nowhere", dir / "dangling");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        bool nothing;
        bool regular;
        bool directory;
    };
    const Case cases[] = {
        {"file", false, true, false},
        {"folder", false, false, true},
        {"link-to-folder", false, false, true},
        {"link-to-file", false, true, false},
        {"dangling", false, false, false},
        {"fifo", false, false, false},
        {"missing", true, false, false},
        {"file/inside", false, false, false},          // ENOTDIR
        {std::string(300, 'n'), false, false, false},  // ENAMETOOLONG
    };
    for (const auto& c : cases) {
        // Cut short so that the name of 300 letters does not flood a failure message.
        SCOPED_TRACE(c.path.substr(0, 20));
        const std::string path = dir / c.path;
        EXPECT_EQ(names_nothing(path), c.nothing);
        EXPECT_EQ(is_regular_file(path), c.regular);
        EXPECT_EQ(is_directory(path), c.directory);
    }
    // The system reports an empty path as ENOENT, just like a missing entry.
    EXPECT_TRUE(names_nothing(""));
}

}  // namespace
}  // namespace vorlax
