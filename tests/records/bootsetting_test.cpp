/*
 * Checks how Bootsettings turns option texts and files into a 192-byte record, first through the
 * class and then through the vorlax command. The class tests start from one valid set of bank 1
 * texts, change what they are about, and compare bytes at fixed offsets, warning texts or the
 * message of a thrown Error. The command tests run the program in the same temporary directory and
 * check exit status, both output streams and the files left behind. A word that no text or file
 * supplies is expected to stay erased, as 0xFF bytes.
 */
#include "records/bootsetting.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/error.h"
#include "base/warnings.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

using test::read_bytes;
using test::run_vorlax;
using test::TempDir;
using test::write_bytes;
using test::write_text;

class Bootsetting : public ::testing::Test {
protected:
    // The three bytes of abc.bin are what give the size 3 and the CRC 0x9B73448C expected
    // throughout.
    void SetUp() override { write_text(dir / "abc.bin", "abc"); }

    // The smallest input the tests treat as complete: bank 1 has all its texts and an image, while
    // bank 2, the image update and the key stay unset. Tests change the returned copy, so no
    // change reaches another case.
    BootsettingTexts bank1_only() {
        BootsettingTexts t;
        t.bank1.image.start_address = "0x00001000";
        t.bank1.image.version = "0x00000100";
        t.bank1.activation = "yes";
        t.bank1.image.bin = dir / "abc.bin";
        return t;
    }

    static std::vector<std::uint8_t> erased_from(std::vector<std::uint8_t> head) {
        // resize keeps the given bytes and adds 0xFF up to RECORD_SIZE, so 28 bytes of head gain
        // 164 erased ones. A head longer than the record would be cut off without notice.
        head.resize(Bootsettings::RECORD_SIZE, 0xFF);
        return head;
    }

    // GoogleTest builds a new fixture for each test, so files written by one test are not seen by
    // the next.
    TempDir dir;
};

TEST_F(Bootsetting, WorkedExample) {
    const std::vector<std::uint8_t> expected = erased_from({
        0xb9, 0x39, 0x33, 0x6c,  // crc 0x6C3339B9 over bytes 4..191
        0xff, 0xff, 0xff, 0xff,  // master_boot_force_update: always erased
        0x00, 0x10, 0x00, 0x00,  // bank1_start_address 0x1000
        0x03, 0x00, 0x00, 0x00,  // bank1_size 3
        0x8c, 0x44, 0x73, 0x9b,  // bank1_crc 0x9B73448C
        0x00, 0x01, 0x00, 0x00,  // bank1_version 0x100
        0x01, 0x00, 0x00, 0x00,  // bank1_activation: yes
    });                          // reserved words, bank 2, image update, key: erased
    // The whole record is compared, so a stray write into a reserved or unset word fails here as
    // well as a wrong value.
    EXPECT_EQ(Bootsettings().generate(bank1_only()), expected);
}

TEST_F(Bootsetting, ActivationIsOnlyExactlyYes) {
    for (const char* text : {"YES", "1", "Yes", " yes", ""}) {
        auto t = bank1_only();
        t.bank1.activation = text;
        auto record = Bootsettings().generate(t);
        // Bytes 24 to 27 are the bank 1 activation word. It stays fully erased for these texts; no
        // zero is written for inactive.
        EXPECT_EQ(std::vector<std::uint8_t>(record.begin() + 24, record.begin() + 28),
                  std::vector<std::uint8_t>(4, 0xFF))
            << '"' << text << '"';
    }
}

// Texts that look meant as yes leave the slot inactive like any other text
// but "yes", and each is warned of in the one form; the rest pass silently.
TEST_F(Bootsetting, ActivationTextsMeantAsYesAreWarnedOf) {
    struct Case {
        const char* text;
        bool warns;
    };
    // Texts one edit away from yes warn, where an edit adds, drops or changes a letter or swaps
    // two neighbours, and case and white space do not count. So "yse" warns as one swap, while
    // "sey" needs two edits and passes. Whole words are matched besides: "y" is two letters short
    // of yes, as "e" is, yet only "y" warns.
    const Case cases[] = {
        {"yse", true},        // neighbours swapped
        {"YSE", true},        // and in another case
        {"eys", true},        // the first two swapped
        {"ye", true},         // a letter left out
        {"es", true},         // the first letter left out
        {"yess", true},       // a letter added
        {"yes!", true},       // a character added at the end
        {"yas", true},        // a letter changed
        {" yes", true},       // white space before it
        {"yes ", true},       // after it
        {" YES\t", true},     // around it, in another case
        {"y e s", true},      // inside it
        {"Yes", true},        // yes in another case
        {"y", true},          // other ways of saying yes
        {"TRUE", true},       // ...
        {"1", true},          // ...
        {"on", true},         // ...
        {"enable", true},     // a wish to activate
        {"Enabled", true},    // ...
        {"active", true},     // ...
        {"ACTIVATE", true},   // ...
        {"no", false},        // meant as no
        {"false", false},     // ...
        {"off", false},       // ...
        {"0", false},         // ...
        {"disable", false},   // ...
        {"inactive", false},  // ...
        {"", false},          // nothing
        {"sey", false},       // two edits from yes
        {"yesyes", false},    // three
        {"e", false},         // two
    };
    auto inactive = bank1_only();
    inactive.bank1.activation = "no";
    // The record for a plain "no" is the reference for every case below. Since the whole record is
    // compared, its CRC included, a rejected text can leave no trace in the bytes.
    const std::vector<std::uint8_t> unwarned = Bootsettings().generate(inactive);
    for (const Case& c : cases) {
        // The std::string is needed: a char added to a const char* would move the pointer instead
        // of joining text.
        SCOPED_TRACE('"' + std::string(c.text) + '"');
        auto t = bank1_only();
        t.bank1.activation = c.text;
        std::ostringstream said;
        Warnings warnings(said);
        EXPECT_EQ(Bootsettings().generate(t, warnings), unwarned);
        // The message quotes the text as it was typed, with its case and white space, and equality
        // also rules out a second warning.
        EXPECT_EQ(said.str(), c.warns ? "warning: --bank1_activation '" + std::string(c.text) +
                                            "': only the exact text 'yes' activates, so the slot is left "
                                            "inactive; write --bank1_activation yes\n"
                                      : "");
    }
    // The opposite check: the exact text sets the word to 1, whose low byte comes first at offset
    // 24, and nothing is said.
    std::ostringstream said;
    Warnings warnings(said);
    const std::vector<std::uint8_t> active = Bootsettings().generate(bank1_only(), warnings);
    EXPECT_EQ(active[24], 1);
    EXPECT_EQ(said.str(), "");
}

// The three slots share one layout and start 40 bytes apart, at 8, 48 and 88. Within a slot the
// start address is at +0, size at +4, image CRC at +8, version at +12 and activation at +16, so
// bank 2's activation is at 48 + 16 = 64.
TEST_F(Bootsetting, PartialDescriptorsAndEmptyTexts) {
    auto t = bank1_only();
    t.bank2.activation = "yes";             // alone: only the activation word is set
    // This holds for bank 2 only; an empty version for bank 1 is an error, as the Failures test
    // shows.
    t.bank2.image.version = "";             // empty counts as absent
    t.image_update.image.version = "0xAA";  // a version without an image
    t.image_update.image.bin = dir / "abc.bin";
    auto record = Bootsettings().generate(t);
    // Reads a little-endian word: 8c 44 73 9b gives 0x9B73448C. Each byte is widened to 32
    // unsigned bits before the shift, because a plain uint8_t would become a signed int and 0x9b
    // << 24 would not fit in it.
    auto word = [&](std::size_t at) {
        return std::uint32_t(record[at]) | std::uint32_t(record[at + 1]) << 8 |
               std::uint32_t(record[at + 2]) << 16 | std::uint32_t(record[at + 3]) << 24;
    };
    EXPECT_EQ(word(48), 0xFFFFFFFFu);   // bank2_start_address
    EXPECT_EQ(word(60), 0xFFFFFFFFu);   // bank2_version (empty text)
    EXPECT_EQ(word(64), 1u);            // bank2_activation
    EXPECT_EQ(word(88), 0xFFFFFFFFu);   // image_update_start_address
    EXPECT_EQ(word(92), 3u);            // image_update_size
    EXPECT_EQ(word(96), 0x9B73448Cu);   // image_update_crc
    EXPECT_EQ(word(100), 0xAAu);        // image_update_version
    EXPECT_EQ(word(104), 0xFFFFFFFFu);  // image_update_activation
}

TEST_F(Bootsetting, EmptyImage) {
    write_bytes(dir / "empty.bin", {});
    auto t = bank1_only();
    t.bank1.image.bin = dir / "empty.bin";
    auto record = Bootsettings().generate(t);
    // An image of no bytes still counts as given: its size word is 0, where an absent image leaves
    // it erased. Its CRC word is 0xFFFFFFFF, so the size alone tells the two apart.
    EXPECT_EQ(std::vector<std::uint8_t>(record.begin() + 12, record.begin() + 20),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}));
}

TEST_F(Bootsetting, PublicKey) {
    std::vector<std::uint8_t> key(64);
    // Each byte holds its own index, so a key written reversed, shifted or with its halves
    // exchanged would not match.
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i);
    write_bytes(dir / "pub.bin", key);
    auto t = bank1_only();
    t.public_key_file = dir / "pub.bin";
    auto record = Bootsettings().generate(t);
    ASSERT_EQ(record.size(), 192u);
    EXPECT_EQ(std::vector<std::uint8_t>(record.begin() + 128, record.end()), key);

    // Only a path where nothing exists is passed over. A folder or a file of 63 bytes at that path
    // is an error, as the Failures test shows.
    t.public_key_file = dir / "nothing-here.bin";  // passed over without a message
    record = Bootsettings().generate(t);
    EXPECT_EQ(std::vector<std::uint8_t>(record.begin() + 128, record.end()),
              std::vector<std::uint8_t>(64, 0xFF));
}

// A key file of 64 bytes that the device can check no signature with is
// written into the record as it is, and said once by what it holds. The
// generator G of P-256 (SEC 2) is a point and passes silently; with one bit
// of y changed it is none.
TEST_F(Bootsetting, KeyFilesThatHoldNoKeyAreWarnedOf) {
    const std::vector<std::uint8_t> g = {
        0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6, 0xe5, 0x63, 0xa4, 0x40, 0xf2,
        0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96,  // x
        0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb, 0x4a, 0x7c, 0x0f, 0x9e, 0x16,
        0x2b, 0xce, 0x33, 0x57, 0x6b, 0x31, 0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5,  // y
    };
    std::vector<std::uint8_t> g_moved = g;
    // This turns the last byte of y from 0xf5 into 0xf4. For a given x the curve holds only y and
    // its negative modulo the prime, and the changed value is neither, so the point leaves the
    // curve while x stays valid.
    g_moved[63] ^= 0x01;
    const std::string fix = "; give the .bin file that keys generate-public-key wrote\n";
    struct Case {
        const char* what;
        std::vector<std::uint8_t> key;
        std::string warned;  // after "warning: --public_key_file 'key.bin': "
    };
    // Neighbouring literals are joined before the + applies, so each message is one text followed
    // by the shared advice in fix. The all-0xff and all-zero keys have wordings of their own;
    // other bytes that are no point share the general one.
    const Case cases[] = {
        {"all 0xff", std::vector<std::uint8_t>(64, 0xFF),
         "it holds 64 bytes of 0xff, the erased field, so the record carries no public key and the device "
         "will not check signatures" +
             fix},
        {"all zero", std::vector<std::uint8_t>(64, 0x00),
         "it holds 64 zero bytes, which are no point on P-256, so the device can verify no signature with "
         "the record" +
             fix},
        {"G with y changed", g_moved,
         "its 64 bytes are no point on P-256 (a raw signature or other data?), so the device can verify no "
         "signature with the record" +
             fix},
        {"0x00 to 0x3f",
         [] {
             // The lambda is called on the spot, because a vector with computed contents cannot be
             // written as a plain initializer in the table.
             std::vector<std::uint8_t> counting(64);
             for (std::size_t i = 0; i < counting.size(); ++i)
                 counting[i] = static_cast<std::uint8_t>(i);
             return counting;
         }(),
         "its 64 bytes are no point on P-256 (a raw signature or other data?), so the device can verify no "
         "signature with the record" +
             fix},
        {"G", g, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same name is reused, so each case overwrites the key of the one before and the path
        // in the warning stays the same.
        write_bytes(dir / "key.bin", c.key);
        auto t = bank1_only();
        t.public_key_file = dir / "key.bin";
        std::ostringstream said;
        Warnings warnings(said);
        const std::vector<std::uint8_t> record = Bootsettings().generate(t, warnings);
        // Passing a Warnings object may change what is said but not a byte of the record.
        EXPECT_EQ(record, Bootsettings().generate(t));
        // The key is copied unchanged even when it is warned of, so the warning is the only sign
        // of a bad one.
        EXPECT_EQ(std::vector<std::uint8_t>(record.begin() + 128, record.end()), c.key);
        EXPECT_EQ(said.str(), c.warned.empty()
                                  ? ""
                                  : "warning: --public_key_file '" + (dir / "key.bin") + "': " + c.warned);
    }
}

// The erased word given as the start address of an image is written as
// given and warned of; without an image in its slot it is what an absent
// address writes, and passes.
TEST_F(Bootsetting, ErasedStartAddressOfAnImageIsWarnedOf) {
    auto t = bank1_only();
    t.bank1.image.start_address = "0xFFFFFFFF";
    t.bank2.image.start_address = "0xffffffff";  // no image in bank 2
    std::ostringstream said;
    Warnings warnings(said);
    const std::vector<std::uint8_t> record = Bootsettings().generate(t, warnings);
    EXPECT_EQ(record, Bootsettings().generate(t));
    EXPECT_EQ(std::vector<std::uint8_t>(record.begin() + 8, record.begin() + 12),
              std::vector<std::uint8_t>(4, 0xFF));  // bank1_start_address
    // The comparison with the full text covers bank 2 as well: a warning for its address would add
    // a second line. The address is quoted as typed, in capitals, while the explanation uses its
    // own spelling.
    EXPECT_EQ(
        said.str(),
        "warning: --bank1_start_address '0xFFFFFFFF': 0xffffffff is the erased value of a record's word, "
        "not an address, so the image has no start address; give the address the image is linked at\n");
}

TEST_F(Bootsetting, Failures) {
    // One byte short of the 64 that a key takes.
    write_bytes(dir / "short.bin", std::vector<std::uint8_t>(63, 1));
    // A case changes the valid texts through a plain function pointer, which works because the
    // lambdas capture nothing; the directory is therefore passed in. message_part is a fragment
    // that the error must contain, so the rest of the wording is free to change.
    struct Case {
        const char* what;
        void (*change)(BootsettingTexts&, const TempDir&);
        const char* message_part;
    };
    const Case cases[] = {
        {"unreadable address, missing image: the address is met first",
         [](BootsettingTexts& t, const TempDir& d) {
             // Both faults are set at once. Finding '0xg1' in the message shows that the address
             // is parsed before the image is opened, and reading the image first would report the
             // missing file instead.
             t.bank1.image.start_address = "0xg1";
             t.bank1.image.bin = d / "missing.bin";
         },
         "'0xg1'"},
        {"empty bank 1 version", [](BootsettingTexts& t, const TempDir&) { t.bank1.image.version = ""; },
         "''"},
        {"missing image",
         [](BootsettingTexts& t, const TempDir& d) { t.bank1.image.bin = d / "missing.bin"; },
         "No such file or directory"},
        {"image is a folder", [](BootsettingTexts& t, const TempDir& d) { t.bank2.image.bin = d.path(); },
         "Is a directory"},
        {"key is a folder", [](BootsettingTexts& t, const TempDir& d) { t.public_key_file = d.path(); },
         "Is a directory"},
        {"key of 63 bytes",
         [](BootsettingTexts& t, const TempDir& d) { t.public_key_file = d / "short.bin"; },
         "is 63 bytes long"},
        {"value above 32 bits",
         [](BootsettingTexts& t, const TempDir&) { t.image_update.image.start_address = "0x100000000"; },
         "image_update_start_address"},
    };
    for (const auto& c : cases) {
        auto t = bank1_only();
        c.change(t, dir);
        try {
            Bootsettings().generate(t);
            // Reached only when generate throws nothing. ADD_FAILURE records the case and lets the
            // loop go on, so one run shows every case that fails. An exception that is not an
            // Error is not caught here and ends the test.
            ADD_FAILURE() << c.what;
        } catch (const Error& e) {
            EXPECT_NE(test::posix_system_texts(e.what()).find(c.message_part), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

// The command end to end: the file on disk, the console, and what a failure leaves.
class BootsettingCommand : public Bootsetting {
protected:
    // Passes the same values as bank1_only, so a plain run must give the worked example's record.
    // The file names are relative and resolve in the temporary directory, where the tests then
    // look for out.bin. Extra options go after the required ones.
    test::RunResult generate(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {
            "bootsetting", "generate",        "out.bin",    "--bank1_start_address",
            "0x00001000",  "--bank1_version", "0x00000100", "--bank1_activation",
            "yes",         "--bank1_bin",     "abc.bin"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_vorlax(args, dir.path());
    }
};

TEST_F(BootsettingCommand, WritesBannerDumpAndMessage) {
    auto r = generate();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto record = read_bytes(dir / "out.bin");
    ASSERT_EQ(record.size(), 192u);
    EXPECT_EQ(record[0], 0xb9);
    // The right column shows printable bytes as characters and others as dots: b9 39 33 6c becomes
    // .93l. The CRC is printed in stored order, low byte first.
    const std::string expected_start =
        "========================BootSetting.bin=============================\n"
        "00000000  b9 39 33 6c ff ff ff ff  00 10 00 00 03 00 00 00  |.93l............|\n";
    EXPECT_EQ(r.out.substr(0, expected_start.size()), expected_start);
    // With 16 bytes to a row, 192 bytes end in the row at 0xb0, which is 176. It belongs to the
    // key field and is erased here.
    EXPECT_NE(r.out.find("\n000000b0  ff ff ff ff"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("|................|\nBootsetting created successfully!\n")) << r.out;
}

TEST_F(BootsettingCommand, SecondRunReplacesAndFailureLeavesTheOldRecord) {
    // The bank 2 version makes the first record differ from the second, so a run that kept the old
    // file would be noticed.
    ASSERT_EQ(generate({"--bank2_version", "0x2"}).status, 0);
    ASSERT_EQ(generate().status, 0);
    const auto second = read_bytes(dir / "out.bin");
    EXPECT_EQ(second[0], 0xb9);  // only the second record remains

    // Standard output must stay empty, which means the record is built completely before the
    // banner and dump are printed.
    auto r = generate({"--public_key_file", "."});  // a folder as key: fails in generate
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_bytes(dir / "out.bin"), second);
    // The two entries are abc.bin from SetUp and out.bin. The empty braces stand for the end
    // iterator.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2)
        << "no temporary file is left beside the record";
}

TEST_F(BootsettingCommand, FolderAtOutputIsRefusedBeforeAnythingIsPrinted) {
    // The inputs are all valid, so the folder in the output's place is the only reason to fail. An
    // empty standard output shows that it is noticed before the dump, not when the file is finally
    // written.
    std::filesystem::create_directory(dir / "out.bin");
    auto r = generate();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "out.bin: Is a directory\n");
}

TEST_F(BootsettingCommand, MissingBank1OptionIsAUsageError) {
    auto r = run_vorlax({"bootsetting", "generate", "out.bin", "--bank1_start_address", "0x1",
                         "--bank1_version", "0x1", "--bank1_activation", "yes"},
                        dir.path());
    // Status 2 marks a wrong command line, while a failure during the work, such as a folder given
    // as key, exits with 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Usage: vorlax bootsetting generate"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--bank1_bin is required"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.bin"));
}

TEST_F(BootsettingCommand, DisplayIsAPlaceholder) {
    auto r = run_vorlax({"bootsetting", "display", "no-such-file.hex"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "not support yet!!!\n");
    EXPECT_EQ(
        r.err,
        "warning: bootsetting display reads no record yet; vorlax inspect no-such-file.hex reads it back "
        "and checks it\n");
}

}  // namespace
}  // namespace vorlax
