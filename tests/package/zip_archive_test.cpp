/*
 * Checks the writing of ZIP packages by building archives from files in a temporary folder and
 * judging what lands on disk. content_of gives the length and CRC an entry was measured to have,
 * add_file takes them along, and close is where a file that does not match them turns into an
 * Error. The tests read good archives back with unzip, match the error texts and look for
 * leftovers at the archive's path. The last test starts deflating before the archive exists and
 * compares the result byte for byte with the ordinary route.
 */
#include "package/zip_archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/error.h"
#include "base/hex_text.h"
#include "crc/crc32_2.h"
#include "package/parallel_deflate.h"
#include "records/image_facts.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

using test::run_program;
using test::TempDir;
using test::write_text;

ExpectedContent content_of(const std::string& text) {
    return {text.size(),
            CRC32_2().from_array(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())};
}

// The archive lies in the same folder as its source files, so counting that folder's entries also
// reveals a temporary file left beside it.
class ZipArchiveWriting : public ::testing::Test {
protected:
    std::string archive() const { return dir / "out.zip"; }
    TempDir dir;
};

TEST_F(ZipArchiveWriting, EntriesAreDeflatedRegularFilesThatUnzipReadsBack) {
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += "line " + std::to_string(i % 97) + "\n";
    write_text(dir / "big.txt", big);
    write_text(dir / "empty", "");
    {
        ZipArchive zip(archive());
        zip.add_file("big.txt", dir / "big.txt", content_of(big), std::time(nullptr));
        zip.add_file("nothing", dir / "empty", content_of(""), std::time(nullptr));
        zip.close();
    }
    auto listing = run_program("unzip", {"-Z", archive()});
    ASSERT_EQ(listing.status, 0) << listing.err;
    EXPECT_NE(listing.out.find("-rw-r--r--"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("defN"), std::string::npos) << listing.out;
    // An exact match also pins the order of the entries to that of the add_file calls and rules
    // out extra ones.
    EXPECT_EQ(run_program("unzip", {"-Z1", archive()}).out, "big.txt\nnothing\n");
    EXPECT_EQ(run_program("unzip", {"-tq", archive()}).status, 0);
    EXPECT_EQ(run_program("unzip", {"-p", archive(), "big.txt"}).out, big);
    // The 20000 lines come to 157930 bytes, so the archive has to stay below 39482.
    EXPECT_LT(std::filesystem::file_size(archive()), big.size() / 4);
}

TEST_F(ZipArchiveWriting, AFileThatIsNotWhatWasMeasuredFailsTheArchive) {
    write_text(dir / "image.bin", "abc");
    struct Case {
        const char* what;
        ExpectedContent expected;
        const char* message;
    };
    // The messages are matched as prefixes. The first is complete, with both CRCs; the other two
    // stop before the measured CRC, so they pin the measured length and leave the rest open.
    const Case cases[] = {
        {"same length, other bytes", content_of("abd"),
         "image.bin: the file changed while the package was written (measured 3 bytes with CRC "
         "0x85341489, read 3 bytes with CRC 0x9b73448c)"},
        {"file grew", content_of("ab"),
         "image.bin: the file changed while the package was written (measured 2 bytes with CRC "},
        {"file shrank", content_of("abcd"),
         "image.bin: the file changed while the package was written (measured 4 bytes with CRC "},
    };
    for (const auto& c : cases) {
        ZipArchive zip(archive());
        zip.add_file("image.bin", dir / "image.bin", c.expected, std::time(nullptr));
        try {
            zip.close();
            ADD_FAILURE() << c.what;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).find(dir / c.message), 0u) << c.what << ": " << e.what();
        }
        EXPECT_FALSE(std::filesystem::exists(archive())) << c.what;
    }
}

TEST_F(ZipArchiveWriting, FailuresLeaveNothingAtThePath) {
    {
        ZipArchive zip(archive());
        zip.add_file("gone.bin", dir / "gone.bin", content_of(""), std::time(nullptr));
        // The inner catch compares the text and throws the error on, because EXPECT_THROW has to
        // see it leave the statement.
        EXPECT_THROW(
            try { zip.close(); } catch (const Error& e) {
                EXPECT_EQ(test::posix_system_texts(e.what()), dir / "gone.bin: No such file or directory");
                throw;
            },
            Error);
    }
    {
        write_text(dir / "a", "a");
        ZipArchive zip(archive());
        zip.add_file("a", dir / "a", content_of("a"), std::time(nullptr));
        // A name already taken is refused here, at add_file, and not at close.
        EXPECT_THROW(zip.add_file("a", dir / "a", content_of("a"), std::time(nullptr)), Error);
    }  // never closed: discarded
    EXPECT_FALSE(std::filesystem::exists(archive()));
    // The one entry counted is the source file a; gone.bin was never made.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
        << "no temporary file is left beside the archive";
}

// An entry whose deflating started before the archive, as a file measured
// meanwhile is: its bytes are add_file's, and the CRC given at add_file is
// held to every byte deflated, those read before it was known included. The
// file is longer than what may be in flight, so part of it is read after.
TEST_F(ZipArchiveWriting, AnEntryDeflatedAheadIsTheEntryAddFileWrites) {
    std::string image;
    for (std::uint64_t i = 0;
         image.size() < (ParallelDeflate::MOST_IN_FLIGHT + 8) * ParallelDeflate::BLOCK_SIZE; ++i)
        image += "[" + std::to_string(i * 7919 % 100003) + "] stage " + std::to_string(i % 13) + " ok\n";
    // The text ends in "ok" and a newline, so this replaces the two letters and keeps the length:
    // the CRC alone can tell.
    const std::string changed_near_end = std::string(image).replace(image.size() - 3, 2, "!!");
    const ExpectedContent measured = content_of(image);
    const auto rewrite = [&](const std::string& text) { write_text(dir / "image.bin", text); };
    // The same path, leading entry, fixed time and UTC zone are used for each run, so a difference
    // between two archives points at the image entry.
    const auto write_archive = [&](const std::function<void(ZipArchive&)>& add_image) {
        ZipArchive zip(archive(), {}, ZipArchive::DateZone::utc, 4);
        zip.add_bytes("record", std::vector<std::uint8_t>{1, 2, 3}, content_of("\1\2\3"), 1700000000);
        add_image(zip);
        zip.close();
        return test::read_bytes(archive());
    };
    rewrite(image);
    const std::vector<std::uint8_t> reference = write_archive(
        [&](ZipArchive& zip) { zip.add_file("image.bin", dir / "image.bin", measured, 1700000000); });
    // Otherwise the check for a missing archive in the failing cases could find the reference's
    // file.
    std::filesystem::remove(archive());

    struct Case {
        const char* what;
        std::function<void()> change;  // once the first blocks are in flight
        std::string failure;           // after the path; none: the archive is the reference
    };
    const std::string measured_text = "the file changed while the package was written (measured " +
                                      std::to_string(image.size()) + " bytes with CRC " +
                                      hex_word(measured.crc) + ", read ";
    // A changed length is reported without a CRC, a changed byte at equal length with the CRC of
    // what was read.
    const Case cases[] = {
        {"unchanged", [] {}, ""},
        {"its start rewritten, already read: the bytes measured are packed",
         [&] { rewrite(std::string(image).replace(0, 1, "#")); }, ""},
        {"its end rewritten", [&] { rewrite(changed_near_end); },
         measured_text + std::to_string(image.size()) + " bytes with CRC " +
             hex_word(content_of(changed_near_end).crc) + ")"},
        {"cut short", [&] { rewrite(image.substr(0, image.size() - 10)); },
         measured_text + std::to_string(image.size() - 10) + " bytes)"},
        {"grown", [&] { rewrite(image + "more"); },
         measured_text + std::to_string(image.size() + 4) + " bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rewrite(image);
        const ImageFile file(dir / "image.bin");
        // The order matters: deflating starts on the measured bytes, then the file changes, and
        // then the archive is opened and takes the entry over.
        DeflatingFile ahead(file, image.size(), 4);
        c.change();
        try {
            const std::vector<std::uint8_t> written = write_archive(
                [&](ZipArchive& zip) { zip.add_file("image.bin", std::move(ahead), measured, 1700000000); });
            // Reaching this line means that close succeeded, which is right only for the cases
            // without a failure text.
            EXPECT_EQ(c.failure, "");
            EXPECT_TRUE(written == reference);
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), dir / ("image.bin: " + c.failure));
        }
        EXPECT_EQ(std::filesystem::exists(archive()), c.failure.empty());
        std::filesystem::remove(archive());
    }
}

}  // namespace
}  // namespace vorlax
