/*
 * Runs the pack ota command as a child process in a temporary folder and checks its exit status,
 * both output streams, the archive and whatever else is left on disk. The fixture writes a
 * three-byte image, its ota() helper supplies a valid set of application 1 options, and the tests
 * append options or prepare files around that. Archives are read back with the external unzip
 * tool, so the tests need it installed. Failing runs are compared with the expected error text and
 * with the bytes of a package made earlier.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "console.h"
#include "test_support.h"

namespace vorlax {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::read_text;
using test::run_program;
using test::run_vorlax;
using test::TempDir;
using test::write_text;

// The worked example: application 1 is "abc" at 0x1000, version 0x100.
const std::vector<std::uint8_t>& worked_example_record() {
    // Built once on the first call and kept until the program ends, so the returned reference
    // stays valid.
    static const std::vector<std::uint8_t> record = [] {
        std::vector<std::uint8_t> r = {
            0x09, 0x16, 0x0c, 0xfc,  // crc
            0x00, 0x10, 0x00, 0x00,  // app1_start_address
            0x03, 0x00, 0x00, 0x00,  // app1_size
            0x8c, 0x44, 0x73, 0x9b,  // app1_crc
            0x00, 0x01, 0x00, 0x00,  // app1_version
        };
        // The 20 bytes above are followed by 96 bytes of 0xFF, which makes 116: fields nobody set,
        // and the signature space, read as erased.
        r.resize(116, 0xFF);
        return r;
    }();
    return record;
}

// Each value is printed as 0x and eight lower-case digits; the fields of images that are not given
// show the erased word 0xffffffff.
constexpr const char* WORKED_EXAMPLE_CONFIG =
    "APP1_START_ADDRESS : 0x00001000\n"
    "APP1_VERSION : 0x00000100\n"
    "APP1_SIZE : 0x00000003\n"
    "APP2_START_ADDRESS : 0xffffffff\n"
    "APP2_VERSION : 0xffffffff\n"
    "APP2_SIZE : 0xffffffff\n"
    "IMAGE_UPDATE_START_ADDRESS : 0xffffffff\n"
    "IMAGE_UPDATE_VERSION : 0xffffffff\n"
    "IMAGE_UPDATE_SIZE : 0xffffffff\n";

std::string entries(const std::string& archive) {
    // -Z1 prints one name per line in archive order, so comparing this text checks the order of
    // the entries too. A failure is recorded with EXPECT, since ASSERT cannot be used in a
    // function that returns a value.
    auto r = run_program("unzip", {"-Z1", archive});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

std::size_t folder_size(const std::string& path) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(path), {}));
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Searching on from at + 1 counts overlapping matches as well: "aa" occurs twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class PackCommandTest : public ::testing::Test {
protected:
    void SetUp() override { write_text(dir / "abc.bin", "abc"); }

    test::RunResult ota(const std::string& ota_zip, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"pack", "ota", ota_zip, "--app1_start_address", "0x00001000",
                                         "--app1_version", "0x00000100", "--app1_bin", "abc.bin"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The temporary folder is the working folder, so abc.bin and a relative package name
        // resolve inside it.
        return run_vorlax(args, dir.path());
    }

    TempDir dir;
};

TEST_F(PackCommandTest, WorkedExampleConsoleAndArchive) {
    auto r = ota("out/pkg");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // hex_dump is the program's own function, so this compares the bytes and their place in the
    // output, not the dump's layout. The text already ends in a line feed and the command adds one
    // more.
    EXPECT_EQ(r.out, "========================dfu_setting.dat=============================\n" +
                         hex_dump(worked_example_record()) +
                         "========================config.txt=============================\n" +
                         WORKED_EXAMPLE_CONFIG + "\n");

    // Missing parents are created; only the archive remains, no work folder.
    const std::string archive = dir / "out/pkg.zip";
    EXPECT_EQ(folder_size(dir / "out"), 1u);
    // Counted before the archive is unpacked into x, which adds a third entry.
    EXPECT_EQ(folder_size(dir.path()), 2u);  // abc.bin and out
    EXPECT_EQ(entries(archive), "dfu_setting.dat\nabc.bin\nconfig.txt\n");
    const std::string listing = run_program("unzip", {"-Z", archive}).out;
    EXPECT_EQ(occurrences(listing, " defN "), 3u) << listing;  // every entry deflated
    EXPECT_EQ(run_program("unzip", {"-tq", archive}).status, 0);

    auto unpacked = run_program("unzip", {"-q", archive, "-d", dir / "x"});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_EQ(read_bytes(dir / "x/dfu_setting.dat"), worked_example_record());
    EXPECT_EQ(read_text(dir / "x/abc.bin"), "abc");
    EXPECT_EQ(read_text(dir / "x/config.txt"), WORKED_EXAMPLE_CONFIG);
    // Mode 0644; the mask leaves out the set-ID and sticky bits.
    EXPECT_EQ((fs::status(archive).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(PackCommandTest, ImagesKeepOnlyTheirBaseNamesAndTheDateOfTheRun) {
    fs::create_directories(dir / "build/fw");
    write_text(dir / "build/fw/second.bin", "second image");
    write_text(dir / "build/fw/slot.bin", "slot image");
    // A copied image does not keep its own date.
    fs::last_write_time(dir / "build/fw/second.bin", fs::last_write_time(dir / "abc.bin") - std::chrono::hours(24 * 400));
    // Both ends of the run are noted because it may cross midnight; an entry may carry either day.
    const std::time_t before = std::time(nullptr);
    auto r = ota("pkg", {"--app2_bin", "build/fw/second.bin", "--app2_start_address", "0x20000",
                         "--image_update_bin", dir / "build/fw/slot.bin"});
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string archive = dir / "pkg.zip";
    // The images stand in the order application 1, application 2, image update, between the record
    // and the text, whatever folders they came from.
    EXPECT_EQ(entries(archive), "dfu_setting.dat\nabc.bin\nsecond.bin\nslot.bin\nconfig.txt\n");
    EXPECT_EQ(run_program("unzip", {"-p", archive, "second.bin"}).out, "second image");

    // unzip -ZT shows each entry's local date and time as yyyymmdd.hhmmss.
    auto day = [](std::time_t t) {
        char text[16];
        std::strftime(text, sizeof text, "%Y%m%d", std::localtime(&t));
        return std::string(text);
    };
    auto listing = run_program("unzip", {"-ZT", archive}).out;
    std::size_t dated = 0;
    for (std::size_t at = listing.find(" defN "); at != std::string::npos; at = listing.find(" defN ", at + 1)) {
        // " defN " is six characters long, so at + 6 is the first digit of the date, and eight
        // characters take yyyymmdd without the time.
        const std::string date = listing.substr(at + 6, 8);
        EXPECT_TRUE(date == day(before) || date == day(after)) << listing;
        ++dated;
    }
    // Without this count, a listing with no match would skip the loop and pass.
    EXPECT_EQ(dated, 5u) << listing;
}

TEST_F(PackCommandTest, ZipIsAlwaysAppendedAndASecondRunReplaces) {
    ASSERT_EQ(ota("out/pkg.zip").status, 0);
    EXPECT_TRUE(fs::is_regular_file(dir / "out/pkg.zip.zip"));
    EXPECT_FALSE(fs::exists(dir / "out/pkg.zip"));

    write_text(dir / "abc.bin", "abcd");
    ASSERT_EQ(ota("out/pkg.zip").status, 0);
    EXPECT_EQ(run_program("unzip", {"-p", dir / "out/pkg.zip.zip", "abc.bin"}).out, "abcd");
    EXPECT_EQ(folder_size(dir / "out"), 1u);
}

TEST_F(PackCommandTest, WhatTheUserKeepsAtThePackageNameIsLeftAlone) {
    // A folder of the user's own, holding the image, at the path of the argument.
    fs::create_directory(dir / "release");
    write_text(dir / "release/app.bin", "firmware");
    // The image lies in the folder that bears the package's name, so the run must read from it
    // while leaving it as it is.
    auto r = run_vorlax({"pack", "ota", "release", "--app1_start_address", "0x0", "--app1_version", "0x1",
                         "--app1_bin", "release/app.bin"},
                        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(folder_size(dir / "release"), 1u);
    EXPECT_EQ(read_text(dir / "release/app.bin"), "firmware");
    EXPECT_EQ(entries(dir / "release.zip"), "dfu_setting.dat\napp.bin\nconfig.txt\n");

    // A file at that path.
    write_text(dir / "notes", "keep me");
    ASSERT_EQ(ota("notes").status, 0);
    EXPECT_EQ(read_text(dir / "notes"), "keep me");
    EXPECT_TRUE(fs::is_regular_file(dir / "notes.zip"));
}

TEST_F(PackCommandTest, FailuresBeforeThePackageTouchNothing) {
    ASSERT_EQ(ota("pkg").status, 0);
    const auto earlier = read_bytes(dir / "pkg.zip");
    write_text(dir / "config.txt", "x");
    fs::create_directory(dir / "sub");
    write_text(dir / "sub/abc.bin", "other");
    write_text(dir / "sub/ABC.BIN", "other");
    struct Case {
        std::vector<std::string> extra;
        std::string err;
    };
    // Each row is added to options that are valid alone, so the extra ones cause the failure.
    // 0x100000000 is 2^32, one more than a 32-bit word holds.
    const Case cases[] = {
        {{"--app2_version", "0xg1"},
         "Invalid hex value '0xg1': expected a prefix such as 0x followed by hex digits, e.g. 0x00001000\n"},
        {{"--image_update_bin", "missing.bin"}, "missing.bin: No such file or directory\n"},
        {{"--app2_start_address", "0x100000000"},
         "Value of app2_start_address is above 0xFFFFFFFF and does not fit its 32-bit word\n"},
        {{"--app2_bin", "sub/abc.bin"},
         "Images abc.bin and sub/abc.bin would both be stored as abc.bin in the package; give them "
         "different file names\n"},
        {{"--image_update_bin", "sub/ABC.BIN"},
         "Images abc.bin and sub/ABC.BIN would both be stored as ABC.BIN in the package; give them "
         "different file names\n"},
        {{"--app2_bin", "config.txt"},
         "Image config.txt would be stored as config.txt, the name of the package's own config.txt; "
         "rename the image\n"},
    };
    for (const auto& c : cases) {
        auto r = ota("pkg", c.extra);
        EXPECT_EQ(r.status, 1) << c.err;
        // Empty output shows the run failed before the first banner.
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_bytes(dir / "pkg.zip"), earlier) << c.err;
    }
    EXPECT_EQ(folder_size(dir.path()), 4u);  // abc.bin, config.txt, sub, pkg.zip: no work folder

    fs::create_directory(dir / "folder.zip");
    auto r = ota("folder");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "folder.zip: Is a directory\n");
}

TEST_F(PackCommandTest, MissingApplication1OptionIsAUsageError) {
    auto r = run_vorlax({"pack", "ota", "pkg", "--app1_start_address", "0x1", "--app1_version", "0x1"},
                        dir.path());
    // Status 2 marks a wrong command line; the failures above, met while working, give 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Usage: vorlax pack ota"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--app1_bin is required"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "pkg.zip"));
}

}  // namespace
}  // namespace vorlax
