/*
 * Tests the making of OTA packages from two sides. The command fixtures start the program as a
 * child process and look at exit status, output, archive and leftovers; the OtaPackage tests call
 * write_ota_package() and write_signed_ota_package() directly and look at the stream and the
 * Error. The signing and tracing fixtures derive from OtaPackageCommand, so they share its folder,
 * image and options. The traced tests run the program under strace, to count its file calls or to
 * change an image while the run is held. unzip and openssl read the results independently of the
 * program.
 */
#include "records/pack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "base/error.h"
#include "console/console.h"
#include "crc/crc32_2.h"
#include "keys/sec_warning.h"
#include "package/ota_package.h"
#include "records/record_writer.h"
#ifndef _WIN32
#include "support/held_run.h"
#endif
#include "support/test_support.h"
#include "support/worked_example.h"

namespace vorlax {
namespace {

// Whether a file name may be any bytes but '/' and NUL, as on POSIX; Windows
// names are UTF-16 without control characters or backslashes.
#ifdef _WIN32
constexpr bool NAMES_ARE_BYTES = false;
#else
// Decides which badly named files the tests can create. Where it is true, files named with control
// characters or stray bytes are made on disk; where it is false, such a name is only passed as an
// argument and must be refused all the same.
constexpr bool NAMES_ARE_BYTES = true;
#endif

namespace fs = std::filesystem;
using test::openssl_verify;
using test::read_bytes;
using test::read_text;
using test::run_program;
using test::run_vorlax;
using test::TempDir;
using test::write_text;

using test::WORKED_EXAMPLE_CONFIG;
using test::WORKED_EXAMPLE_RECORD;

class OtaPackage : public test::WorkedExampleFolder {};

// The commands end to end: console, archive, and what failures leave on disk.

std::string entries(const std::string& archive) {
    // -Z1 lists the names one per line in stored order, so a comparison with this text also fixes
    // the order. EXPECT is used because ASSERT needs a function without a return value.
    auto r = run_program("unzip", {"-Z1", archive});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

std::size_t folder_size(const std::string& path) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(path), {}));
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The test framework makes a new fixture object for every test, so each starts in a fresh folder
// that holds only abc.bin.
class OtaPackageCommand : public ::testing::Test {
protected:
    void SetUp() override { write_text(dir / "abc.bin", "abc"); }

    test::RunResult ota(const std::string& ota_zip, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {
            "pack",       "ota",        ota_zip,  "--app1_start_address", "0x00001000", "--app1_version",
            "0x00000100", "--app1_bin", "abc.bin"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_vorlax(args, dir.path());
    }

    TempDir dir;
};

TEST_F(OtaPackageCommand, WorkedExampleConsoleAndArchive) {
    auto r = ota("out/pkg");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The expected dump comes from the program's own hex_dump(), so the test compares bytes and
    // order here, not the layout of the dump. The trailing line feed comes on top of the one that
    // ends the text.
    EXPECT_EQ(r.out, "========================dfu_setting.dat=============================\n" +
                         hex_dump(WORKED_EXAMPLE_RECORD) +
                         "========================config.txt=============================\n" +
                         WORKED_EXAMPLE_CONFIG + "\n");

    // Missing parents are created; only the archive remains, no work folder.
    const std::string archive = dir / "out/pkg.zip";
    EXPECT_EQ(folder_size(dir / "out"), 1u);
    EXPECT_EQ(folder_size(dir.path()), 2u);  // abc.bin and out
    EXPECT_EQ(entries(archive), "dfu_setting.dat\nabc.bin\nconfig.txt\n");
    const std::string listing = run_program("unzip", {"-Z", archive}).out;
    // unzip -Z marks a deflated entry with defN; the spaces around it keep a name that merely
    // contains those letters from matching.
    EXPECT_EQ(occurrences(listing, " defN "), 3u) << listing;  // every entry deflated
    EXPECT_EQ(run_program("unzip", {"-tq", archive}).status, 0);

    auto unpacked = run_program("unzip", {"-q", archive, "-d", dir / "x"});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_EQ(read_bytes(dir / "x/dfu_setting.dat"), WORKED_EXAMPLE_RECORD);
    EXPECT_EQ(read_text(dir / "x/abc.bin"), "abc");
    // The packed text has the platform's line ends, while the console text above is compared with
    // plain line feeds.
    EXPECT_EQ(read_text(dir / "x/config.txt"), test::native_line_ends(WORKED_EXAMPLE_CONFIG));
    if (test::FILE_MODES) {
        // The expected mode is 0644: the owner may write, everyone may read. perms::all masks off
        // the set-ID and sticky bits.
        EXPECT_EQ(
            (fs::status(archive).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
}

TEST_F(OtaPackageCommand, ImagesKeepOnlyTheirBaseNamesAndTheDateOfTheRun) {
    fs::create_directories(dir / "build/fw");
    write_text(dir / "build/fw/second.bin", "second image");
    write_text(dir / "build/fw/slot.bin", "slot image");
    // A copied image does not keep its own date.
    fs::last_write_time(dir / "build/fw/second.bin",
                        fs::last_write_time(dir / "abc.bin") - std::chrono::hours(24 * 400));
    // Two times are taken because the run may pass midnight; an entry dated on either day is
    // right.
    const std::time_t before = std::time(nullptr);
    auto r = ota("pkg", {"--app2_bin", "build/fw/second.bin", "--app2_start_address", "0x20000",
                         "--image_update_bin", dir / "build/fw/slot.bin"});
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string archive = dir / "pkg.zip";
    EXPECT_EQ(entries(archive), "dfu_setting.dat\nabc.bin\nsecond.bin\nslot.bin\nconfig.txt\n");
    EXPECT_EQ(run_program("unzip", {"-p", archive, "second.bin"}).out, "second image");

    // unzip -ZT shows each entry's local date and time as yyyymmdd.hhmmss.
    auto day = [](std::time_t t) {
        // Both branches fill this local tm, so no buffer is shared between calls; the eight digits
        // and the final zero fit in the 16 characters.
        std::tm local{};
        char text[16];
#ifdef _WIN32
        localtime_s(&local, &t);
#else
        ::localtime_r(&t, &local);
#endif
        std::strftime(text, sizeof text, "%Y%m%d", &local);
        return std::string(text);
    };
    auto listing = run_program("unzip", {"-ZT", archive}).out;
    std::size_t dated = 0;
    for (std::size_t at = listing.find(" defN "); at != std::string::npos;
         at = listing.find(" defN ", at + 1)) {
        // The match begins at a space and " defN " has six characters, so the date starts at at +
        // 6; the eight characters taken are yyyymmdd, up to the dot before the time.
        const std::string date = listing.substr(at + 6, 8);
        EXPECT_TRUE(date == day(before) || date == day(after)) << listing;
        ++dated;
    }
    // Five entries: the record, three images and the text. The count also fails a run in which the
    // loop found nothing to check.
    EXPECT_EQ(dated, 5u) << listing;
}

TEST_F(OtaPackageCommand, NonAsciiNamesCarryTheUtf8Flag) {
    if (run_program("/usr/bin/python3", {"--version"}).status != 0) GTEST_SKIP() << "python3 is missing";
    // This name alone needs UTF-8; the three ASCII names in the same archive show that the flag is
    // set per entry.
    write_text(dir / "flašh-数据.bin", "second image");
    ASSERT_EQ(ota("pkg", {"--app2_bin", "flašh-数据.bin", "--app2_start_address", "0x20000"}).status, 0);
    // Python's zipfile: general purpose bit 11 of each entry, and its name as UTF-8.
    const auto r =
        run_program("/usr/bin/python3", {"-c",
                                         "import sys, zipfile\n"
                                         "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                                         "    sys.stdout.buffer.write(b'%d %s\\n' % (i.flag_bits >> 11 & 1, "
                                         "i.filename.encode()))",
                                         dir / "pkg.zip"});
    // In the script, >> binds tighter than &, so flag_bits >> 11 & 1 gives 1 for 0x800. The bytes
    // go to stdout's buffer, so the console's encoding cannot change the name.
    EXPECT_EQ(r.out, "0 dfu_setting.dat\n0 abc.bin\n1 flašh-数据.bin\n0 config.txt\n") << r.err;
}

TEST_F(OtaPackageCommand, ZipIsAlwaysAppendedAndASecondRunReplaces) {
    ASSERT_EQ(ota("out/pkg.zip").status, 0);
    EXPECT_TRUE(fs::is_regular_file(dir / "out/pkg.zip.zip"));
    EXPECT_FALSE(fs::exists(dir / "out/pkg.zip"));

    write_text(dir / "abc.bin", "abcd");
    ASSERT_EQ(ota("out/pkg.zip").status, 0);
    EXPECT_EQ(run_program("unzip", {"-p", dir / "out/pkg.zip.zip", "abc.bin"}).out, "abcd");
    EXPECT_EQ(folder_size(dir / "out"), 1u);
}

TEST_F(OtaPackageCommand, WhatTheUserKeepsAtThePackageNameIsLeftAlone) {
    // A folder of the user's own, holding the image, at the path of the argument.
    fs::create_directory(dir / "release");
    write_text(dir / "release/app.bin", "firmware");
    // The helper is not used here because this run names its own image. That image lies inside the
    // folder called like the package, so using the folder as work space or clearing it would lose
    // the input.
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

// The one line that refuses an image's name, the path and the name escaped.
std::string unsafe_name(const std::string& path, const std::string& name) {
    // Both arguments must be escaped already, as the message shows them: a line feed is passed as
    // the four characters \x0a. They are separate because the name is only the last part of the
    // path.
    return "Image " + path + ": its name " + name +
           " holds a control character, a backslash or bytes that are not UTF-8, which no entry of the "
           "package may hold; rename the image\n";
}

TEST_F(OtaPackageCommand, FailuresBeforeThePackageTouchNothing) {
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
    // Each row's options are added to a valid application 1, and the package name is the one that
    // already exists. 0x100000000 is 2^32, the first value past a 32-bit word. Literals are split
    // after \x85 because a hex escape takes in every hex digit that follows, and the next letter
    // is an a.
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
        // Names no entry may hold, shown escaped: a line feed, a C1 control
        // (U+0085) in UTF-8 and, where a name is bytes, bytes that are not
        // UTF-8 and a Windows path (on Windows a path, an argument UTF-16).
        {{"--app2_bin", "sub/a\nb.bin"}, unsafe_name("sub/a\\x0ab.bin", "a\\x0ab.bin")},
        {{"--app2_bin",
          "sub/\xc2\x85"
          "a.bin"},
         unsafe_name("sub/\\xc2\\x85a.bin", "\\xc2\\x85a.bin")},
#ifndef _WIN32
        {{"--image_update_bin", "sub/\xff\xfe.bin"}, unsafe_name("sub/\\xff\\xfe.bin", "\\xff\\xfe.bin")},
        {{"--app2_bin", "sub/..\\..\\evil.bin"},
         unsafe_name(R"(sub/..\\..\\evil.bin)", R"(..\\..\\evil.bin)")},
#endif
    };
    // Windows holds no line feed in a name: there the name alone is refused.
    for (const char* name : {"a\nb.bin", "\xff\xfe.bin", "..\\..\\evil.bin",
                             "\xc2\x85"
                             "a.bin"}) {
        // The name with U+0085 is created on either kind of platform, the others only where names
        // are bytes. All go into sub, so the count of the top folder below does not change.
        if (NAMES_ARE_BYTES || std::string(name).starts_with("\xc2\x85"))
            write_text(dir / ("sub/" + std::string(name)), "named badly");
    }
    for (const auto& c : cases) {
        auto r = ota("pkg", c.extra);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_bytes(dir / "pkg.zip"), earlier) << c.err;
    }
    EXPECT_EQ(folder_size(dir.path()), 4u);  // abc.bin, config.txt, sub, pkg.zip: no work folder

    // Archive paths that cannot be a package of their own.
    fs::create_directory(dir / "folder.zip");
    // The first name leads to an existing folder, the next two end without a file name, and the
    // last uses a file as a parent folder.
    const std::pair<std::string, std::string> names[] = {
        {"folder", "folder.zip: Is a directory\n"},
        {"", "Package name '' has no file name; give the archive's path without .zip, e.g. out/firmware\n"},
        {"out/",
         "Package name 'out/' has no file name; give the archive's path without .zip, e.g. out/firmware\n"},
        {"abc.bin/pkg", "abc.bin: Not a directory\n"},
    };
    for (const auto& [name, err] : names) {
        auto r = ota(name);
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(r.err, err);
    }
    // The name out/ must not create the folder out, which would be a sixth entry.
    EXPECT_EQ(folder_size(dir.path()), 5u);  // the files above and folder.zip, nothing new
}

#ifndef _WIN32  // a file-size limit is POSIX's
TEST_F(OtaPackageCommand, ArchiveThatCannotBeWrittenLeavesTheOlderOne) {
    ASSERT_EQ(ota("pkg").status, 0);
    const auto earlier = read_bytes(dir / "pkg.zip");
    std::vector<std::uint8_t> image(16384);
    // The index is multiplied before the shift. The bytes vary enough that the deflated image does
    // not fit in the 512 bytes allowed below.
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 7919 >> 3);
    test::write_bytes(dir / "big.bin", image);

    // A file-size limit of one 512-byte block, SIGXFSZ ignored: the record and the
    // text fit, the archive does not, as on a disk that fills up. Works for root too.
    auto r =
        run_program("/bin/sh",
                    {"-c", R"(ulimit -f 1; trap '' XFSZ; exec "$0" "$@")", VORLAX_BINARY, "pack", "ota",
                     "pkg", "--app1_start_address", "0x0", "--app1_version", "0x1", "--app1_bin", "big.bin"},
                    dir.path());
    // Ignoring SIGXFSZ makes the failing write return an error instead of ending the process, and
    // the ignored state survives exec. The program can then report the failure and exit with 1.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("========================dfu_setting.dat====")) << r.out;
    // The second banner is absent: the dump is printed before the archive is written, the text
    // after it.
    EXPECT_EQ(r.out.find("config.txt"), std::string::npos) << r.out;
    // libzip says "Write error" or "Seek error", by where its buffered output met the limit.
    EXPECT_TRUE(r.err.starts_with("pkg.zip: ") && r.err.ends_with(" error: File too large\n")) << r.err;
    EXPECT_EQ(read_bytes(dir / "pkg.zip"), earlier);
    EXPECT_EQ(folder_size(dir.path()), 3u) << "abc.bin, big.bin, pkg.zip: no work folder or temporary left";
}
#endif

TEST_F(OtaPackageCommand, MissingApplication1OptionIsAUsageError) {
    auto r = run_vorlax({"pack", "ota", "pkg", "--app1_start_address", "0x1", "--app1_version", "0x1"},
                        dir.path());
    // Status 2 is for a wrong command line, 1 for a failure while working. The option is checked
    // before the package is begun.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Usage: vorlax pack ota"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--app1_bin is required"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "pkg.zip"));
}

class OtaPackageSigningCommand : public OtaPackageCommand {
protected:
    // The package name is always pkg, which packed_record() relies on when it looks for pkg.zip.
    test::RunResult sign(const std::string& key, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"pack",       "otawithsigning",       "pkg",        "--private_key",
                                         key,          "--app1_start_address", "0x00001000", "--app1_version",
                                         "0x00000100", "--app1_bin",           "abc.bin"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_vorlax(args, dir.path());
    }

    // The record inside the archive, as an updater would read it.
    std::vector<std::uint8_t> packed_record() {
        // -p writes the entry's raw bytes to standard output; a std::string holds zero bytes too,
        // so the range copy keeps the whole record.
        auto r = run_program("unzip", {"-p", dir / "pkg.zip", "dfu_setting.dat"});
        return {r.out.begin(), r.out.end()};
    }

    const std::string default_key = std::string(VORLAX_SOURCE_DIR) + "/keys/default_key.pem";
};

TEST_F(OtaPackageSigningCommand, SignatureVerifiesWithOpensslAndTheCrcCoversIt) {
    // A key made by openssl itself (PKCS#8), its public key taken by openssl too.
    ASSERT_EQ(run_program("openssl", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                                      "-out", dir / "key.pem"})
                  .status,
              0);
    auto pub = run_program("openssl", {"pkey", "-in", dir / "key.pem", "-pubout", "-outform", "DER"});
    ASSERT_EQ(pub.status, 0);
    // A P-256 public key in this DER form has 91 bytes: 26 of header, the 0x04 marker of an
    // uncompressed point, then X and Y of 32 bytes each. The last 64 bytes are the raw key that
    // the check below takes.
    ASSERT_EQ(pub.out.size(), 91u);
    test::write_bytes(dir / "vk.bin", {pub.out.end() - 64, pub.out.end()});

    auto r = sign("key.pem");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto record = packed_record();
    ASSERT_EQ(record.size(), 116u);
    // Bytes 4..51 are those of the unsigned worked example.
    EXPECT_EQ(
        std::vector<std::uint8_t>(record.begin() + 4, record.begin() + 52),
        std::vector<std::uint8_t>(WORKED_EXAMPLE_RECORD.begin() + 4, WORKED_EXAMPLE_RECORD.begin() + 52));
    auto verified = openssl_verify(record, dir / "vk.bin", dir);
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_EQ(verified.out, "Verified OK\n");

    // The CRC covers the signature: bytes 4..115.
    EXPECT_EQ(get_le32(record.data()), CRC32_2().from_array(record.data() + 4, 112));
    // Bytes 4 to 51 match the unsigned record, so the differing CRC can only come from the
    // signature bytes.
    EXPECT_NE(get_le32(record.data()), get_le32(WORKED_EXAMPLE_RECORD.data()));

    // No warning for an ordinary key: exactly the banners, the dump of the record, the text.
    EXPECT_EQ(r.out, "========================dfu_setting.dat=============================\n" +
                         hex_dump(record) +
                         "========================config.txt=============================\n" +
                         WORKED_EXAMPLE_CONFIG + "\n");

    // A flipped bit in the message no longer verifies: the check above is real.
    auto tampered = record;
    // Offset 8 is the low byte of app1_size, so 3 becomes 2 while the signature stays the same.
    tampered[8] ^= 1;
    EXPECT_NE(openssl_verify(tampered, dir / "vk.bin", dir).status, 0);
}

TEST_F(OtaPackageSigningCommand, DefaultKeyWarnsFirstAndStillSigns) {
    ASSERT_EQ(
        run_vorlax({"keys", "generate-public-key", "vk", "--private_key", default_key}, dir.path()).status,
        0);
    // The expected warning is produced by display_sec_warning() itself, so a change of its wording
    // does not break the test.
    std::ostringstream warning;
    display_sec_warning(warning);
    auto r = sign(default_key);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(warning.str() + "========================dfu_setting.dat====")) << r.out;
    EXPECT_EQ(openssl_verify(packed_record(), dir / "vk.bin", dir).status, 0);

    // A failure after the key steps: the warning, then only the failure.
    const auto earlier = read_bytes(dir / "pkg.zip");
    // The key is good and the image missing: the warning is already out when the image is looked
    // for, and the earlier package must survive.
    r = sign(default_key, {"--app2_bin", "missing.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, warning.str());
    EXPECT_EQ(r.err, "missing.bin: No such file or directory\n");
    EXPECT_EQ(read_bytes(dir / "pkg.zip"), earlier);
}

TEST_F(OtaPackageSigningCommand, ImageNameNoEntryMayHoldWritesNothing) {
    ASSERT_EQ(
        run_program("openssl", {"ecparam", "-name", "prime256v1", "-genkey", "-out", "key.pem"}, dir.path())
            .status,
        0);
    // Windows holds no control character in a name: there the name alone is refused.
    if (NAMES_ARE_BYTES) write_text(dir / "a\tb.bin", "named badly");
    // A freshly made key draws no warning, so the output must be empty and the name alone can be
    // the fault.
    auto r = sign("key.pem", {"--app2_bin", "a\tb.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, unsafe_name("a\\x09b.bin", "a\\x09b.bin"));
    // abc.bin, key.pem and the image: no package, no work folder
    EXPECT_EQ(folder_size(dir.path()), NAMES_ARE_BYTES ? 3u : 2u);
}

TEST_F(OtaPackageSigningCommand, KeyFailuresComeFirstAndWriteNothing) {
    fs::create_directory(dir / "keys");
    write_text(dir / "not-a-key.pem", "hello\n");
    struct Case {
        std::string key;
        int status;
        std::string err_part;
    };
    // Status 2 covers a key path with no file behind it: missing, a folder or empty. A file that
    // exists but holds no key gives 1.
    const Case cases[] = {
        {"missing.pem", 2,
         "Key file must be given when 'VALIDATE_ECDSA_P256_SHA256' boot validation is used\n"},
        {"keys", 2, "Key file must be given when 'VALIDATE_ECDSA_P256_SHA256' boot validation is used\n"},
        {"", 2, "Key file must be given when 'VALIDATE_ECDSA_P256_SHA256' boot validation is used\n"},
        {"not-a-key.pem", 1, "not-a-key.pem: not a PEM EC private key"},
    };
    for (const auto& c : cases) {
        // The image is missing too: the key is met before any image is read.
        auto r = sign(c.key, {"--app2_bin", "missing.bin"});
        EXPECT_EQ(r.status, c.status) << c.key;
        EXPECT_EQ(r.out, "") << c.key;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.key << ": " << r.err;
        if (c.status == 2) {
            EXPECT_TRUE(r.err.starts_with("Usage: vorlax pack otawithsigning")) << r.err;
        }
        EXPECT_FALSE(fs::exists(dir / "pkg.zip")) << c.key;
    }
}

// The package module in process: what a child process's output cannot show.

// Catches std::cout and std::cerr for the scope of a test.
class CaughtConsole {
public:
    // rdbuf() installs the new buffer and returns the old one, which is kept for the destructor.
    // Both streams share one buffer, so text() shows their output in the order it was written.
    CaughtConsole() : out_(std::cout.rdbuf(caught_.rdbuf())), err_(std::cerr.rdbuf(caught_.rdbuf())) {}
    ~CaughtConsole() {
        // The old buffers go back before caught_ is destroyed; otherwise std::cout and std::cerr
        // would point at a buffer that no longer exists.
        std::cout.rdbuf(out_);
        std::cerr.rdbuf(err_);
    }
    CaughtConsole(const CaughtConsole&) = delete;
    CaughtConsole& operator=(const CaughtConsole&) = delete;
    std::string text() const { return caught_.str(); }

private:
    // Has to be declared first: members are initialized in this order, and the initializers of the
    // two below use its buffer.
    std::ostringstream caught_;
    std::streambuf* out_;
    std::streambuf* err_;
};

TEST_F(OtaPackage, PackageWritesOnlyToTheStreamItIsGiven) {
    std::ostringstream out;
    std::string console;
    {
        const CaughtConsole caught;
        write_signed_ota_package(dir / "pkg", std::string(VORLAX_SOURCE_DIR) + "/keys/default_key.pem",
                                 app1_only(), out, Warnings::none());
        // Read inside the block, while the object lives; the checks come after it, so that their
        // own output reaches the real console.
        console = caught.text();
    }
    EXPECT_EQ(console, "");
    const auto packed = run_program("unzip", {"-p", dir / "pkg.zip", "dfu_setting.dat"}).out;
    std::ostringstream warning;
    display_sec_warning(warning);
    // The expected dump is made from the packed record because its signature changes from run to
    // run; what is tested is the order of warning, record and text.
    EXPECT_EQ(out.str(), warning.str() + banner("dfu_setting.dat") + "\n" +
                             hex_dump({reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size()}) +
                             banner("config.txt") + "\n" + WORKED_EXAMPLE_CONFIG + "\n");
}

// An image of several MiB is measured beside its deflaters: the package holds
// the record of images measured at once and each image's own bytes, and its
// console text is the same, with three images, signed or not.
TEST_F(OtaPackage, ImagesMeasuredWhileTheFirstDeflatesGiveTheRecordOfImagesMeasuredAtOnce) {
    // The size is odd, so a reader that works in blocks of 2^n bytes ends on a partial one.
    std::vector<std::uint8_t> large(std::size_t{5} * 1024 * 1024 + 4321);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < large.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run. Of each
        // full group of 251 bytes, 200 follow a pattern and 51 are the top byte of seed.
        large[i] = static_cast<std::uint8_t>(i % 251 < 200 ? i % 7 : seed >> 24);  // deflates in part
    }
    test::write_bytes(dir / "large.bin", large);
    test::write_bytes(dir / "update.bin", std::vector<std::uint8_t>(3 * 1024 * 1024 + 1, 0x5A));
    PackTexts t = app1_only();
    t.app1.bin = dir / "large.bin";
    t.app2.bin = dir / "abc.bin";
    t.image_update.bin = dir / "update.bin";
    const std::string key = std::string(VORLAX_SOURCE_DIR) + "/keys/default_key.pem";
    for (const bool with_signing : {false, true}) {
        SCOPED_TRACE(with_signing ? "signed" : "unsigned");
        std::ostringstream out;
        if (with_signing)
            write_signed_ota_package(dir / "pkg", key, t, out, Warnings::none());
        else
            write_ota_package(dir / "pkg", t, out, Warnings::none());
        const std::string record = run_program("unzip", {"-p", dir / "pkg.zip", "dfu_setting.dat"}).out;
        ASSERT_EQ(record.size(), PACK::RECORD_SIZE);
        // The signature differs from run to run; the descriptors and their CRCs do not.
        const PackResult at_once = PACK().ota(t);
        // Compares the 48 descriptor bytes, offsets 4 to 51, leaving out the CRC in front, which
        // covers the signature.
        EXPECT_EQ(record.substr(PACK::DESCRIPTORS_OFFSET, PACK::SIGNATURE_OFFSET - PACK::DESCRIPTORS_OFFSET),
                  std::string(at_once.record.begin() + PACK::DESCRIPTORS_OFFSET,
                              at_once.record.begin() + PACK::SIGNATURE_OFFSET));
        if (!with_signing) {
            EXPECT_EQ(record, std::string(at_once.record.begin(), at_once.record.end()));
        }
        // The comparison sits inside EXPECT_TRUE so that a mismatch does not print megabytes of
        // image bytes.
        for (const char* image : {"large.bin", "abc.bin", "update.bin"})
            EXPECT_TRUE(run_program("unzip", {"-p", dir / "pkg.zip", image}).out == read_text(dir / image))
                << image;
        EXPECT_EQ(run_program("unzip", {"-tq", dir / "pkg.zip"}).status, 0);
        const std::string dump =
            hex_dump({reinterpret_cast<const std::uint8_t*>(record.data()), record.size()});
        // Searched for rather than compared in full, since the signed round prints the key warning
        // first.
        EXPECT_NE(out.str().find(banner("dfu_setting.dat") + "\n" + dump + banner("config.txt") + "\n" +
                                 at_once.config + "\n"),
                  std::string::npos);
    }
}

TEST_F(OtaPackage, PackageRefusesImagesThatWouldShareAnEntryBeforeReadingAny) {
    fs::create_directory(dir / "a");
    fs::create_directory(dir / "b");
    write_text(dir / "a/app.bin", "a");
    write_text(dir / "b/App.Bin", "b");
    write_text(dir / "DFU_Setting.DAT", "d");
    struct Case {
        const char* what;
        std::string app2, image_update, message;
        bool broken_app1_version = false;
    };
    // dir / name is evaluated before +, so each message contains the joined path. The second row
    // also has a version that cannot be read; the clash must win, which shows that names are
    // compared before that text is parsed. In the third both file names are empty and are not
    // taken for a clash.
    const Case cases[] = {
        {"the record's own name in another case", dir / "DFU_Setting.DAT", "",
         "Image " + dir / "DFU_Setting.DAT" +
             " would be stored as DFU_Setting.DAT, the name of the package's own dfu_setting.dat; rename "
             "the image"},
        {"application 2 and the image update slot, met before application 1's bad version", dir / "a/app.bin",
         dir / "b/App.Bin",
         "Images " + dir / "a/app.bin" + " and " + dir / "b/App.Bin" +
             " would both be stored as App.Bin in the package; give them different file names",
         true},
        {"two paths without a file name share no entry: the file system has the word", dir / "a/", dir / "b/",
         dir / "a/: Is a directory"},
    };
    for (const auto& c : cases) {
        auto t = app1_only();
        t.app2.bin = c.app2;
        t.image_update.bin = c.image_update;
        if (c.broken_app1_version) t.app1.version = "0xg";
        std::ostringstream out;
        try {
            write_ota_package(dir / "pkg", t, out, Warnings::none());
            ADD_FAILURE() << c.what;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.what;
        }
        EXPECT_EQ(out.str(), "") << c.what;
        EXPECT_EQ(folder_size(dir.path()), 4u)
            << c.what << ": abc.bin, a, b, DFU_Setting.DAT and nothing else";
    }
}

#ifndef _WIN32  // Windows itself holds no such file
// An image whose name Windows would extract as another file, or over the
// package's own record, is refused by both writers before a part is written.
TEST_F(OtaPackage, PackageRefusesImagesWhoseNamesAreNoPortableFileNames) {
    const std::string dot = "ends in a dot, which Windows drops";
    const std::string colon = "holds ':', which Windows takes for a drive or an NTFS stream";
    const std::string device = "is a device name on Windows, which opens the device and writes no file";
    const std::pair<std::string, std::string> cases[] = {
        {"dfu_setting.dat.", dot},
        {"config.txt.", dot},
        {"A.BIN ", "ends in a space, which Windows drops"},
        {"DFU_SE~1.DAT", "holds '~' and a digit, the form of the 8.3 short name Windows gives a long name"},
        {"a?.bin", "holds '?', which Windows does not allow in a file name"},
        {"app.bin:hidden", colon},
        {"C:app.bin", colon},
        {"COM1", device},
        {"lpt\xc2\xb3.hex", device},
        // NOLINTNEXTLINE(misc-misleading-bidirectional): the control is the case under test
        {"\xe2\x80\xaenib.exe",
         "holds the bidirectional control U+202E, which shows it in another order than it is stored"},
    };
    fs::create_directory(dir / "in");
    // This must be a key without a warning, because the stream is expected to stay empty in the
    // signed round too.
    const std::string key = std::string(VORLAX_SOURCE_DIR) + "/tests/fixtures/test_only_key.pem";
    for (const auto& [name, fault] : cases) {
        write_text(dir / ("in/" + name), "old record");
        auto t = app1_only();
        t.app2.start_address = "0x00040000";
        t.app2.version = "0x00000200";
        t.app2.bin = dir / ("in/" + name);
        // Only the name with the bidirectional control is shown escaped; the others, the
        // superscript three among them, appear as they are.
        const std::string shown = name.starts_with("\xe2") ? R"(\xe2\x80\xaenib.exe)" : name;
        std::string message = "Image " + dir / ("in/" + shown);
        message.append(": its name ").append(shown).append(" ").append(fault);
        message += ", so the package would not extract as written everywhere; rename the image";
        for (const bool signed_package : {false, true}) {
            std::ostringstream out;
            try {
                if (signed_package)
                    write_signed_ota_package(dir / "pkg", key, t, out, Warnings::none());
                else
                    write_ota_package(dir / "pkg", t, out, Warnings::none());
                ADD_FAILURE() << name;
            } catch (const Error& e) {
                EXPECT_EQ(std::string(e.what()), message) << signed_package;
            }
            EXPECT_EQ(out.str(), "") << name;
            EXPECT_EQ(folder_size(dir.path()), 2u) << name << ": abc.bin, in and nothing else";
        }
        fs::remove(dir / ("in/" + name));
    }
}

// Names that clash only under Unicode's folding or Windows' comparison.
TEST_F(OtaPackage, PackageRefusesImagesThatAreOneFileOnWindows) {
    fs::create_directory(dir / "in");
    // Both clash with abc.bin of application 1. The dotless i upper-cases to I, so both names give
    // ABC.BIN; the fullwidth letter folds to a plain a. The second literal is split because b and
    // c are hex digits and would be taken into the escape.
    for (const std::string name : {"abc.b\xc4\xb1n",
                                   "\xef\xbd\x81"
                                   "bc.bin"}) {  // a dotless ı, a fullwidth a
        write_text(dir / ("in/" + name), "other");
        auto t = app1_only();
        t.app2.start_address = "0x00040000";
        t.app2.version = "0x00000200";
        t.app2.bin = dir / ("in/" + name);
        std::ostringstream out;
        try {
            write_ota_package(dir / "pkg", t, out, Warnings::none());
            ADD_FAILURE() << name;
        } catch (const Error& e) {
            std::string message = "Images " + dir / "abc.bin";
            message.append(" and ")
                .append(dir / ("in/" + name))
                .append(" would both be stored as ")
                .append(name);
            EXPECT_EQ(std::string(e.what()), message + " in the package; give them different file names");
        }
        EXPECT_FALSE(fs::exists(dir / "pkg.zip")) << name;
    }
}
#endif

#ifndef _WIN32  // held runs are strace's
// The images of a package under strace: how often each is opened, and what
// lands in the archive when its path names another file once it is measured.
class OtaPackageTraced : public OtaPackageCommand {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from here, so the base setup is left out and the test body does not
        // run.
        if (const auto why = test::runs_cannot_be_held()) GTEST_SKIP() << *why;
        OtaPackageCommand::SetUp();
    }

    std::vector<std::string> vorlax(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {VORLAX_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
};

std::vector<std::string> pack_args(const std::vector<std::string>& command, const std::string& app2 = "") {
    std::vector<std::string> args = command;
    args.insert(args.end(), {"--app1_start_address", "0x00001000", "--app1_version", "0x00000100",
                             "--app1_bin", "abc.bin"});
    if (!app2.empty()) args.insert(args.end(), {"--app2_bin", app2});
    return args;
}

TEST_F(OtaPackageTraced, EachImageIsOpenedOnce) {
    write_text(dir / "second.bin", "second");
    ASSERT_EQ(run_vorlax({"keys", "generate-private-key", "k.pem"}, dir.path()).status, 0);
    const std::vector<std::string> commands[] = {{"pack", "ota", "pkg"},
                                                 {"pack", "otawithsigning", "pkg", "--private_key", "k.pem"}};
    for (const auto& command : commands) {
        // The empty list holds the run at no call; it goes straight through and only its openat
        // calls are recorded.
        test::HeldRun run({}, vorlax(pack_args(command, "second.bin")),
                          {.cwd = dir.path(), .traced = "openat"});
        ASSERT_EQ(run.wait(), 0) << command[1] << ": " << run.errors();
        std::istringstream trace(run.trace());
        std::map<std::string, int> opens;
        // The quotes are part of the search text, so a name matches only as a complete argument. A
        // second open raises the count, and an image that is not opened is missing from the map;
        // both fail the comparison.
        for (std::string line; std::getline(trace, line);)
            for (const char* image : {"\"abc.bin\"", "\"second.bin\""})
                if (line.find("openat(") != std::string::npos && line.find(image) != std::string::npos)
                    ++opens[image];
        EXPECT_EQ(opens, (std::map<std::string, int>{{"\"abc.bin\"", 1}, {"\"second.bin\"", 1}}))
            << command[1];
    }
}

// The record and config.txt never touch the disk: the archive is written
// under one temporary name beside the package, flushed, renamed into place
// in one step and its folder entry flushed, with no folder made for it.
TEST_F(OtaPackageTraced, OneTemporaryFileAndOneRenamePutThePackageInPlace) {
    write_text(dir / "pkg.zip", "the previous package");
    test::HeldRun run(
        {}, vorlax(pack_args({"pack", "ota", "pkg"})),
        {.cwd = dir.path(), .traced = "mkdir,mkdirat,rename,renameat,renameat2,fsync,fdatasync"});
    ASSERT_EQ(run.wait(), 0) << run.errors();
    std::istringstream trace(run.trace());
    std::vector<std::string> calls;
    for (std::string line; std::getline(trace, line);) {
        const std::size_t open = line.find('(');
        // Lines without a parenthesis hold no call, and a resumed line is the second half of a
        // call already counted at its first half.
        if (open == std::string::npos || line.find("resumed") != std::string::npos) continue;
        // The name starts after the last space before the parenthesis. In "12 fsync(5)" the
        // parenthesis is at 8 and the space at 2, so five characters from 3 give fsync. With no
        // space, npos + 1 is 0 and the name starts the line.
        const std::size_t name = line.find_last_of(' ', open) + 1;
        std::string call = line.substr(name, open - name);
        // Covers rename, renameat and renameat2. The temporary name is searched without a closing
        // quote because more may follow .tmp; a rename of anything else is kept with its arguments
        // so that the mismatch shows them.
        if (call.starts_with("rename"))
            call +=
                line.find("\"pkg.zip\"") != std::string::npos && line.find("pkg.zip.tmp") != std::string::npos
                    ? " temporary -> pkg.zip"
                    : " " + line.substr(open);
        calls.push_back(call);
    }
    // mkdir calls are traced as well, so a work folder would appear here as an extra entry.
    EXPECT_EQ(calls, (std::vector<std::string>{"fsync", "rename temporary -> pkg.zip", "fsync"}))
        << run.trace();
    EXPECT_EQ(run_program("unzip", {"-p", dir / "pkg.zip", "abc.bin"}).out, "abc");
}

// Held once the archive's temporary file is made (the images measured, the
// archive not yet written), the image's path is changed under the run.
TEST_F(OtaPackageTraced, ImageChangedAfterMeasuringIsNeverMixedIntoThePackage) {
    struct Case {
        const char* what;
        std::function<void()> change;
        int status;
        std::string ending;  // of its output, or of its errors when it fails
    };
    // A rename puts a new file at the path while the open descriptor keeps the old one, so the
    // measured bytes are still there. Writing in place changes the very file that is open; abd has
    // three bytes too, so the CRC alone tells it from abc.
    const Case cases[] = {
        {"another file renamed over it: the measured bytes are packed",
         [&] {
             write_text(dir / "other.bin", "another image");
             fs::rename(dir / "other.bin", dir / "abc.bin");
         },
         0, WORKED_EXAMPLE_CONFIG},
        {"rewritten in place: the content check fails the package",
         [&] { std::ofstream(dir / "abc.bin", std::ios::binary | std::ios::trunc) << "abd"; }, 1,
         "abc.bin: the file changed while the package was written (measured 3 bytes with CRC 0x9b73448c, "
         "read "
         "3 bytes with CRC 0x85341489)"},
    };
    for (const Case& c : cases) {
        // Undoes what the previous row did to the image and its package; remove() just returns
        // false when there is none.
        write_text(dir / "abc.bin", "abc");
        fs::remove(dir / "pkg.zip");
        test::HeldRun run({"flock"}, vorlax(pack_args({"pack", "ota", "pkg"})), {.cwd = dir.path()});
        // ASSERT stops the test if the run never reached the hold, where a change would prove
        // nothing. The change must lie between this and release().
        ASSERT_TRUE(run.wait_held()) << c.what;
        c.change();
        run.release();
        const int status = run.wait();
        // The configuration ends a package's output; a failure's message ends its errors.
        const std::string shown = c.status == 0 ? run.output() : run.errors();
        EXPECT_EQ(status, c.status) << c.what << ": " << run.report();
        EXPECT_TRUE(shown.ends_with(c.ending + "\n")) << c.what << ": " << run.report();
        if (c.status == 0) {
            EXPECT_EQ(run.errors(), "") << c.what;
            EXPECT_EQ(run_program("unzip", {"-p", dir / "pkg.zip", "abc.bin"}).out, "abc") << c.what;
            EXPECT_EQ(run_program("unzip", {"-p", dir / "pkg.zip", "dfu_setting.dat"}).out,
                      std::string(WORKED_EXAMPLE_RECORD.begin(), WORKED_EXAMPLE_RECORD.end()))
                << c.what;
        } else {
            EXPECT_FALSE(fs::exists(dir / "pkg.zip")) << c.what;
        }
    }
}

#endif

}  // namespace
}  // namespace vorlax
