/*
 * Checks how read_file_kind() sorts a file: 192 or 116 bytes make a settings record whatever they
 * hold, and at other sizes a leading P K 3 4 or P K 5 6 makes a ZIP archive. Everything else in
 * the table is Other. Each row is written to disk and opened, because the function takes a
 * descriptor, a size and a path.
 */
#include "package/file_kind.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "os/file_io.h"
#include "support/test_support.h"

namespace vorlax {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes starting_with(Bytes head, std::size_t size) {
    // Pads with zeros up to size; a size below the head's own length would cut the head.
    head.resize(size, 0x00);
    return head;
}

TEST(FileKind, TheSizeDecidesFirstThenTheZipSignature) {
    const struct Case {
        const char* what;
        Bytes content;
        FileKind kind;
    } cases[] = {
        {"a boot settings record's size, whatever it holds", Bytes(192, 0xFF), FileKind::BootSettingsRecord},
        {"an OTA settings record's size", Bytes(116, 0x00), FileKind::OtaRecord},
        // The CRC word of a damaged record may hold anything.
        {"a record's size, starting like a ZIP archive", starting_with({'P', 'K', 3, 4}, 116),
         FileKind::OtaRecord},
        {"a local file header", starting_with({'P', 'K', 3, 4}, 600), FileKind::ZipArchive},
        {"the end record of an archive with no entry", starting_with({'P', 'K', 5, 6}, 22),
         FileKind::ZipArchive},
        {"a central header, which no archive starts with", starting_with({'P', 'K', 1, 2}, 46),
         FileKind::Other},
        {"a record's size less one byte", Bytes(115, 0x00), FileKind::Other},
        {"shorter than a signature", {'P', 'K', 3}, FileKind::Other},
        {"empty", {}, FileKind::Other},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        const std::string path = dir / "file";
        test::write_bytes(path, c.content);
        const OpenedFile file = open_regular_file(path);
        const FileContent content = read_file_kind(file.fd.get(), file.size, path);
        EXPECT_EQ(content.kind, c.kind) << c.what;
        const bool record = c.kind == FileKind::BootSettingsRecord || c.kind == FileKind::OtaRecord;
        // The file's bytes come back only for the two record kinds; for the rest the field must be
        // empty.
        EXPECT_EQ(content.record, record ? c.content : Bytes()) << c.what;
    }
}

}  // namespace
}  // namespace vorlax
