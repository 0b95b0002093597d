#include "package/zip_archive.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/error.h"
#include "crc/crc32_2.h"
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
    EXPECT_EQ(run_program("unzip", {"-Z1", archive()}).out, "big.txt\nnothing\n");
    EXPECT_EQ(run_program("unzip", {"-tq", archive()}).status, 0);
    EXPECT_EQ(run_program("unzip", {"-p", archive(), "big.txt"}).out, big);
    EXPECT_LT(std::filesystem::file_size(archive()), big.size() / 4);
}

TEST_F(ZipArchiveWriting, AFileThatIsNotWhatWasMeasuredFailsTheArchive) {
    write_text(dir / "image.bin", "abc");
    struct Case {
        const char* what;
        ExpectedContent expected;
        const char* message;
    };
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
        EXPECT_THROW(zip.add_file("a", dir / "a", content_of("a"), std::time(nullptr)), Error);
    }  // never closed: discarded
    EXPECT_FALSE(std::filesystem::exists(archive()));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
        << "no temporary file is left beside the archive";
}

}  // namespace
}  // namespace vorlax
